#include "support/pcsc_client.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "support/temp_dir.hpp"

namespace tavro::testing {
namespace {

// The code in lower-case hexadecimal without leading zeros, as the
// service's card reader writes it.
std::unexpected<model::Error> CallFailed(const char* call, LONG code) {
  char text[16];
  std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(code));
  return model::Fail(std::string(call) + ": " + text + " " + pcsc_stringify_error(code));
}

}  // namespace

void UsePcscd(const PrivatePcscd& pcscd) {
  static const TempDir links;  // removed with the process
  const std::filesystem::path link = links / "pcscd.comm";
  const std::filesystem::path next = links / "pcscd.comm.next";
  std::filesystem::remove(next);
  std::filesystem::create_symlink(pcscd.Socket(), next);
  std::filesystem::rename(next, link);
  ::setenv("PCSCLITE_CSOCK_NAME", link.c_str(), 1);
}

PcscCard::PcscCard(PcscCard&& other) noexcept
    : card_(other.card_), protocol_(other.protocol_), owned_(std::exchange(other.owned_, false)) {}

PcscCard::~PcscCard() {
  if (owned_) {
    ::SCardDisconnect(card_, SCARD_LEAVE_CARD);
  }
}

model::Result<Bytes> PcscCard::Transmit(std::span<const std::uint8_t> command) const {
  std::array<BYTE, MAX_BUFFER_SIZE> response{};
  DWORD length = response.size();
  const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  const LONG rv = ::SCardTransmit(card_, pci, command.data(), static_cast<DWORD>(command.size()),
                                  nullptr, response.data(), &length);
  if (rv != SCARD_S_SUCCESS) {
    return CallFailed("SCardTransmit", rv);
  }
  return Bytes(response.begin(), response.begin() + length);
}

model::Status PcscCard::Reconnect(DWORD initialization) {
  const LONG rv = ::SCardReconnect(card_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                   initialization, &protocol_);
  if (rv != SCARD_S_SUCCESS) {
    return CallFailed("SCardReconnect", rv);
  }
  return {};
}

model::Status PcscCard::BeginTransaction() const {
  if (const LONG rv = ::SCardBeginTransaction(card_); rv != SCARD_S_SUCCESS) {
    return CallFailed("SCardBeginTransaction", rv);
  }
  return {};
}

model::Status PcscCard::EndTransaction() const {
  if (const LONG rv = ::SCardEndTransaction(card_, SCARD_LEAVE_CARD); rv != SCARD_S_SUCCESS) {
    return CallFailed("SCardEndTransaction", rv);
  }
  return {};
}

model::Result<Bytes> PcscCard::Atr() const {
  std::array<BYTE, MAX_ATR_SIZE> atr{};
  DWORD atrLength = atr.size();
  DWORD state = 0;
  DWORD protocol = 0;
  DWORD nameLength = 0;
  const LONG rv =
      ::SCardStatus(card_, nullptr, &nameLength, &state, &protocol, atr.data(), &atrLength);
  if (rv != SCARD_S_SUCCESS) {
    return CallFailed("SCardStatus", rv);
  }
  return Bytes(atr.begin(), atr.begin() + atrLength);
}

model::Result<PcscContext> PcscContext::Establish() {
  SCARDCONTEXT context = 0;
  const LONG rv = ::SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
  if (rv != SCARD_S_SUCCESS) {
    return CallFailed("SCardEstablishContext", rv);
  }
  return PcscContext(context);
}

PcscContext::PcscContext(PcscContext&& other) noexcept
    : context_(other.context_), owned_(std::exchange(other.owned_, false)) {}

PcscContext::~PcscContext() {
  if (owned_) {
    ::SCardReleaseContext(context_);
  }
}

model::Result<std::vector<std::string>> PcscContext::Readers() const {
  DWORD length = 0;
  LONG rv = ::SCardListReaders(context_, nullptr, nullptr, &length);
  std::string names(length, '\0');
  if (rv == SCARD_S_SUCCESS) {
    rv = ::SCardListReaders(context_, nullptr, names.data(), &length);
  }
  if (rv != SCARD_S_SUCCESS) {
    return CallFailed("SCardListReaders", rv);
  }
  // Names one after another, each ended by NUL, the list by one more.
  std::vector<std::string> readers;
  for (std::size_t at = 0; at < names.size() && names[at] != '\0';) {
    readers.push_back(names.c_str() + at);
    at += readers.back().size() + 1;
  }
  return readers;
}

model::Status PcscContext::WaitForCard(const std::string& reader, bool present,
                                       std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const LONG rv = ::SCardGetStatusChange(
        context_, static_cast<DWORD>(std::max<long>(left.count(), 0)), &state, 1);
    if (rv == SCARD_E_TIMEOUT) {
      return model::Fail(reader + (present ? ": no card" : ": still a card") + " after " +
                         std::to_string(timeout.count()) + " ms");
    }
    if (rv != SCARD_S_SUCCESS) {
      return CallFailed("SCardGetStatusChange", rv);
    }
    if ((state.dwEventState & (present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY)) != 0) {
      return {};
    }
    state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
  }
}

model::Result<PcscCard> PcscContext::Connect(const std::string& reader) const {
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  const LONG rv = ::SCardConnect(context_, reader.c_str(), SCARD_SHARE_SHARED,
                                 SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  if (rv != SCARD_S_SUCCESS) {
    return CallFailed("SCardConnect", rv);
  }
  return PcscCard(card, protocol);
}

}  // namespace tavro::testing

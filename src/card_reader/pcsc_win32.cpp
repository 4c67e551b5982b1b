// winscard.dll, through its W functions: reader names are UTF-16 there and
// UTF-8 everywhere else in the program.
#include <windows.h>

#include <winscard.h>

#include "card_reader/pcsc_binding.hpp"
#include "text/windows.hpp"

namespace tavro::card_reader::pcsc {
namespace {

constexpr char kLibrary[] = "winscard.dll";

class Winscard final : public Api {
 public:
  Winscard(os::LoadedLibrary library, const SCARD_IO_REQUEST* t0, const SCARD_IO_REQUEST* t1)
      : library_(std::move(library)), t0_(t0), t1_(t1) {}

  model::Result<ContextHandle> EstablishContext() override {
    SCARDCONTEXT context = 0;
    if (auto done = Invoke(establish_, DWORD{SCARD_SCOPE_SYSTEM}, nullptr, nullptr, &context);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
    return static_cast<ContextHandle>(context);
  }

  model::Status ReleaseContext(ContextHandle context) override {
    return Invoke(release_, static_cast<SCARDCONTEXT>(context));
  }

  model::Result<std::vector<std::string>> ListReaders(ContextHandle context) override {
    DWORD size = 0;
    if (auto done = Invoke(list_, static_cast<SCARDCONTEXT>(context), nullptr, nullptr, &size);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
    std::wstring names(size, L'\0');
    if (auto done = Invoke(list_, static_cast<SCARDCONTEXT>(context), nullptr, names.data(), &size);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
    names.resize(std::min<std::size_t>(size, names.size()));
    return SplitMultiString(text::FromWide(names));
  }

  model::Result<Connection> Connect(ContextHandle context, const std::string& reader) override {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    const std::wstring name = text::ToWide(reader);
    if (auto done = Invoke(connect_, static_cast<SCARDCONTEXT>(context), name.c_str(),
                           DWORD{SCARD_SHARE_SHARED}, DWORD{SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1},
                           &card, &protocol);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
    return Connection{static_cast<CardHandle>(card), static_cast<std::uint32_t>(protocol)};
  }

  model::Result<std::size_t> Transmit(CardHandle card, Protocol protocol,
                                      std::span<const std::uint8_t> command,
                                      std::span<std::uint8_t> response) override {
    DWORD length = static_cast<DWORD>(response.size());
    if (auto done = Invoke(transmit_, static_cast<SCARDHANDLE>(card),
                           protocol == Protocol::T0 ? t0_ : t1_, command.data(),
                           static_cast<DWORD>(command.size()), nullptr, response.data(), &length);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
    return static_cast<std::size_t>(length);
  }

  model::Status Disconnect(CardHandle card) override {
    return Invoke(disconnect_, static_cast<SCARDHANDLE>(card), DWORD{SCARD_LEAVE_CARD});
  }

 private:
  template <typename Fn, typename... Args>
  model::Status Invoke(LazyFunction<Fn>& function, Args... args) {
    return Call(library_, function, &Message, args...);
  }

  // Wine's winscard gives statuses its message table has no text for.
  static std::string Message(std::uint32_t status) {
    if (auto message = text::FindSystemErrorMessage(status)) {
      return *message;
    }
    if (const auto lite = LiteMessage(status); !lite.empty()) {
      return std::string(lite);
    }
    return text::SystemErrorMessage(status);
  }

  const os::LoadedLibrary library_;
  const SCARD_IO_REQUEST* const t0_;
  const SCARD_IO_REQUEST* const t1_;
  LazyFunction<decltype(SCardEstablishContext)> establish_{"SCardEstablishContext"};
  LazyFunction<decltype(SCardReleaseContext)> release_{"SCardReleaseContext"};
  LazyFunction<decltype(SCardListReadersW)> list_{"SCardListReadersW"};
  LazyFunction<decltype(SCardConnectW)> connect_{"SCardConnectW"};
  LazyFunction<decltype(SCardTransmit)> transmit_{"SCardTransmit"};
  LazyFunction<decltype(SCardDisconnect)> disconnect_{"SCardDisconnect"};
};

}  // namespace

model::Result<Api*> LoadSystemApi() {
  return LoadBackend<Winscard, SCARD_IO_REQUEST>(kLibrary);
}

}  // namespace tavro::card_reader::pcsc

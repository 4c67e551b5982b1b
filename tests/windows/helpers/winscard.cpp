// A winscard.dll for the tests of the Windows programs under Wine, whose own
// answers every call with an error. It serves the calls the programs make as
// the system's library does (the same functions, types and statuses) from
// cards in readers of its own: each reader listens on a local TCP port and
// speaks vsmartcard's vpcd protocol, so the virtual card that the Linux
// tests put into pcscd goes into these readers unchanged.
//
// The file named by the environment variable TAVRO_TEST_WINSCARD (UTF-8)
// sets it up, one line each:
//   reader PORT NAME   a reader listening on 127.0.0.1:PORT, listed in order
//   trace PATH         every call and its status appended to PATH
// Without it, every call fails with SCARD_E_NO_SERVICE.
// SCardGetStatusChangeW knows the readers, "\\?PnP?\Notification" (the
// reader count in the high 16 bits) and SCardCancel. SCardBeginTransaction
// waits, as Windows's does, while another connection holds the reader's
// transaction; it ends with SCardEndTransaction or that connection's
// SCardDisconnect.
//
// vpcd's protocol: each message either way is a 2-byte big-endian length
// and that many bytes. The reader sends 01 (power on), 04 (answer to reset,
// which the card sends back) and command APDUs, each answered with a
// response APDU. The reader asks for the answer to reset every 100 ms to
// notice a card taken out, as pcscd polls vpcd.
// Lean: the full windows.h brings winscard.h, which declares what this
// file defines.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <winsock2.h>
#include <ws2tcpip.h>

// The PC/SC types and values of the Windows SDK (winscard.h and
// scarderr.h), written out: the SDK header declares the exports below as
// imports.
using SCARDCONTEXT = ULONG_PTR;
using SCARDHANDLE = ULONG_PTR;
struct SCARD_IO_REQUEST {
  DWORD dwProtocol;
  DWORD cbPciLength;
};
struct SCARD_READERSTATEW {
  const wchar_t* szReader;
  void* pvUserData;
  DWORD dwCurrentState;
  DWORD dwEventState;
  DWORD cbAtr;
  BYTE rgbAtr[36];
};

namespace {

constexpr LONG kSuccess = 0;
constexpr LONG kCancelled = static_cast<LONG>(0x80100002);
constexpr LONG kTimeout = static_cast<LONG>(0x8010000A);
constexpr LONG kInvalidHandle = static_cast<LONG>(0x80100003);
constexpr LONG kInvalidParameter = static_cast<LONG>(0x80100004);
constexpr LONG kInsufficientBuffer = static_cast<LONG>(0x80100008);
constexpr LONG kUnknownReader = static_cast<LONG>(0x80100009);
constexpr LONG kNoSmartcard = static_cast<LONG>(0x8010000C);
constexpr LONG kProtoMismatch = static_cast<LONG>(0x8010000F);
constexpr LONG kInvalidValue = static_cast<LONG>(0x80100011);
constexpr LONG kNoService = static_cast<LONG>(0x8010001D);
constexpr LONG kNoReadersAvailable = static_cast<LONG>(0x8010002E);
constexpr LONG kRemovedCard = static_cast<LONG>(0x80100069);
constexpr LONG kNotTransacted = static_cast<LONG>(0x80100016);

constexpr DWORD kScopeUser = 0;
constexpr DWORD kScopeSystem = 2;
constexpr DWORD kProtocolT0 = 1;
constexpr DWORD kProtocolT1 = 2;
constexpr DWORD kAutoAllocate = 0xFFFFFFFF;
constexpr DWORD kInfinite = 0xFFFFFFFF;

constexpr DWORD kStateChanged = 0x0002;
constexpr DWORD kStateUnknown = 0x0004;
constexpr DWORD kStateEmpty = 0x0010;
constexpr DWORD kStatePresent = 0x0020;
constexpr wchar_t kPnpNotification[] = L"\\\\?PnP?\\Notification";

constexpr std::uint8_t kPowerOn = 0x01;
constexpr std::uint8_t kGetAtr = 0x04;

using Bytes = std::vector<std::uint8_t>;

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) {
    return {};
  }
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

std::string Narrow(const wchar_t* wide) {
  const int length = static_cast<int>(std::wcslen(wide));
  if (length == 0) {
    return {};
  }
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, length, out.data(), size, nullptr, nullptr);
  return out;
}

std::string Hex(LONG status) {
  char text[16];
  std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(status));
  return text;
}

// The protocols an answer to reset offers: T=0 unless its interface bytes
// name others (ISO/IEC 7816-3: TDi's low nibble).
DWORD OfferedProtocols(const Bytes& atr) {
  if (atr.size() < 2) {
    return 0;
  }
  DWORD offered = 0;
  std::size_t at = 1;
  std::uint8_t y = atr[1] >> 4;
  bool first = true;
  while (true) {
    // TAi, TBi and TCi come before TDi, each present by its bit in Y.
    at += ((y & 1) != 0) + ((y & 2) != 0) + ((y & 4) != 0);
    if ((y & 8) == 0 || at + 1 >= atr.size()) {
      break;
    }
    const std::uint8_t td = atr[++at];
    offered |= (td & 0x0F) == 0 ? kProtocolT0 : (td & 0x0F) == 1 ? kProtocolT1 : 0;
    y = td >> 4;
    first = false;
  }
  return first ? kProtocolT0 : offered;
}

class Trace {
 public:
  void Open(const std::string& path) { path_ = Wide(path); }

  void Line(const std::string& line) {
    if (path_.empty()) {
      return;
    }
    std::lock_guard lock(mutex_);
    if (FILE* file = _wfopen(path_.c_str(), L"ab")) {
      std::fputs((line + "\n").c_str(), file);
      std::fclose(file);
    }
  }

 private:
  std::mutex mutex_;
  std::wstring path_;
};

Trace trace;

// Tells the waits of SCardGetStatusChangeW that a card came or went, and
// holds the cancellations of SCardCancel. Its lock is taken after a
// reader's, never before.
class Changes {
 public:
  std::uint64_t Epoch() {
    std::lock_guard lock(mutex_);
    return epoch_;
  }

  void Tell() {
    {
      std::lock_guard lock(mutex_);
      ++epoch_;
    }
    changed_.notify_all();
  }

  // Waits until the epoch moves past `seen`, `context` is cancelled or the
  // deadline passes; the status to return, or success to look again.
  LONG Wait(SCARDCONTEXT context, std::uint64_t seen,
            const std::chrono::steady_clock::time_point* deadline) {
    std::unique_lock lock(mutex_);
    waiting_.insert(context);
    const auto done = [&] { return epoch_ != seen || cancelled_.contains(context); };
    const bool woke = deadline == nullptr ? (changed_.wait(lock, done), true)
                                          : changed_.wait_until(lock, *deadline, done);
    waiting_.erase(context);
    if (cancelled_.erase(context) != 0) {
      return kCancelled;
    }
    return woke ? kSuccess : kTimeout;
  }

  // Ends a wait on `context` in progress; nothing when there is none.
  void Cancel(SCARDCONTEXT context) {
    {
      std::lock_guard lock(mutex_);
      if (waiting_.contains(context)) {
        cancelled_.insert(context);
      }
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t epoch_ = 0;
  std::set<SCARDCONTEXT> waiting_;
  std::set<SCARDCONTEXT> cancelled_;
};

Changes changes;

// One reader and the card in it, if any.
class Reader {
 public:
  Reader(std::uint16_t port, std::string name) : port_(port), name_(std::move(name)) {}

  const std::string& Name() const { return name_; }

  // Listens for cards on a thread of its own, which runs until the process
  // ends. A plain std::thread: this DLL stands in for a system library and
  // is built alone, without the project's modules (os::StartThread among
  // them).
  bool Listen() {
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener_ == INVALID_SOCKET) {
      return false;
    }
    const BOOL on = TRUE;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0) {
      trace.Line("listen " + std::to_string(port_) +
                 " failed: " + std::to_string(WSAGetLastError()));
      return false;
    }
    std::thread([this] { Serve(); }).detach();
    return true;
  }

  // The card's generation (counted from 1) and its answer to reset, or 0.
  std::uint64_t Present(Bytes* atr = nullptr) {
    std::lock_guard lock(mutex_);
    if (card_ == INVALID_SOCKET) {
      return 0;
    }
    if (atr != nullptr) {
      *atr = atr_;
    }
    return generation_;
  }

  // The state SCardGetStatusChange gives: present or empty, and the count
  // of cards that came and went in the high 16 bits.
  DWORD State(Bytes& atr) {
    std::lock_guard lock(mutex_);
    atr = card_ == INVALID_SOCKET ? Bytes{} : atr_;
    return (card_ == INVALID_SOCKET ? kStateEmpty : kStatePresent) |
           static_cast<DWORD>(events_ << 16);
  }

  // One APDU to the card of `generation`; SCARD_W_REMOVED_CARD once it has
  // gone, even if another card has come since.
  LONG Exchange(std::uint64_t generation, const Bytes& command, Bytes& response) {
    std::lock_guard lock(mutex_);
    if (card_ == INVALID_SOCKET || generation != generation_) {
      return kRemovedCard;
    }
    if (!SendLocked(command) || !ReceiveLocked(response)) {
      DropLocked();
      return kRemovedCard;
    }
    return kSuccess;
  }

 private:
  void Serve() {
    while (true) {
      const SOCKET card = accept(listener_, nullptr, nullptr);
      if (card == INVALID_SOCKET) {
        Sleep(100);
        continue;
      }
      const BOOL on = TRUE;
      setsockopt(card, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
      {
        std::lock_guard lock(mutex_);
        card_ = card;
        Bytes atr;
        if (!SendLocked({kPowerOn}) || !SendLocked({kGetAtr}) || !ReceiveLocked(atr)) {
          DropLocked();
          continue;
        }
        atr_ = atr;
        ++generation_;
        ++events_;
        trace.Line("card in " + name_);
      }
      changes.Tell();
      // Polled as pcscd polls vpcd: a card taken out closes its connection,
      // which shows only when the reader next sends.
      while (true) {
        Sleep(100);
        std::lock_guard lock(mutex_);
        if (card_ == INVALID_SOCKET) {
          break;
        }
        Bytes atr;
        if (!SendLocked({kGetAtr}) || !ReceiveLocked(atr)) {
          DropLocked();
          break;
        }
      }
      changes.Tell();
    }
  }

  void DropLocked() {
    closesocket(card_);
    card_ = INVALID_SOCKET;
    ++events_;
    trace.Line("card out " + name_);
  }

  bool SendLocked(const Bytes& payload) {
    Bytes message{static_cast<std::uint8_t>(payload.size() >> 8),
                  static_cast<std::uint8_t>(payload.size())};
    message.insert(message.end(), payload.begin(), payload.end());
    std::size_t done = 0;
    while (done < message.size()) {
      const int n = send(card_, reinterpret_cast<const char*>(message.data() + done),
                         static_cast<int>(message.size() - done), 0);
      if (n <= 0) {
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool ReadLocked(std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const int n =
          recv(card_, reinterpret_cast<char*>(data + done), static_cast<int>(size - done), 0);
      if (n <= 0) {
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool ReceiveLocked(Bytes& payload) {
    std::uint8_t length[2];
    if (!ReadLocked(length, sizeof length)) {
      return false;
    }
    payload.resize(static_cast<std::size_t>(length[0]) << 8 | length[1]);
    return ReadLocked(payload.data(), payload.size());
  }

  const std::uint16_t port_;
  const std::string name_;
  SOCKET listener_ = INVALID_SOCKET;

  std::mutex mutex_;
  SOCKET card_ = INVALID_SOCKET;  // guarded by mutex_, as all below
  Bytes atr_;
  std::uint64_t generation_ = 0;
  DWORD events_ = 0;  // cards that came and went
};

struct Connection {
  Reader* reader;
  std::uint64_t generation;
  DWORD protocol;
};

// The readers of the configuration, set up once by the first context.
class Library {
 public:
  // Reads the configuration and starts the readers; false when there is none.
  bool Ready() {
    std::call_once(once_, [this] { ready_ = SetUp(); });
    return ready_;
  }

  std::vector<std::unique_ptr<Reader>>& Readers() { return readers_; }

  SCARDCONTEXT NewContext() {
    std::lock_guard lock(mutex_);
    contexts_.insert({++lastHandle_, true});
    return lastHandle_;
  }

  bool ReleaseContext(SCARDCONTEXT context) {
    std::lock_guard lock(mutex_);
    return contexts_.erase(context) == 1;
  }

  bool ValidContext(SCARDCONTEXT context) {
    std::lock_guard lock(mutex_);
    return contexts_.contains(context);
  }

  SCARDHANDLE NewCard(const Connection& connection) {
    std::lock_guard lock(mutex_);
    cards_.insert({++lastHandle_, connection});
    return lastHandle_;
  }

  bool FindCard(SCARDHANDLE card, Connection& connection) {
    std::lock_guard lock(mutex_);
    const auto found = cards_.find(card);
    if (found == cards_.end()) {
      return false;
    }
    connection = found->second;
    return true;
  }

  bool ReleaseCard(SCARDHANDLE card) {
    std::lock_guard lock(mutex_);
    EndTransactionLocked(card);
    return cards_.erase(card) == 1;
  }

  // Takes the transaction of the card's reader, waiting while another
  // connection holds it.
  LONG BeginTransaction(SCARDHANDLE card) {
    std::unique_lock lock(mutex_);
    while (true) {
      const auto found = cards_.find(card);
      if (found == cards_.end()) {
        return kInvalidHandle;
      }
      Reader* const reader = found->second.reader;
      if (reader->Present() != found->second.generation) {
        return kRemovedCard;
      }
      const auto holder = transactions_.find(reader);
      if (holder == transactions_.end()) {
        transactions_[reader] = card;
        return kSuccess;
      }
      if (holder->second == card) {
        return kSuccess;  // Windows counts nested ones; the programs never nest
      }
      transactionEnded_.wait(lock);
    }
  }

  LONG EndTransaction(SCARDHANDLE card) {
    std::lock_guard lock(mutex_);
    if (!cards_.contains(card)) {
      return kInvalidHandle;
    }
    return EndTransactionLocked(card) ? kSuccess : kNotTransacted;
  }

 private:
  bool SetUp() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"TAVRO_TEST_WINSCARD", path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
      return false;
    }
    std::ifstream file(path);
    if (!file) {
      return false;
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
      return false;
    }
    for (std::string line; std::getline(file, line);) {
      std::istringstream in(line);
      std::string keyword;
      in >> keyword;
      if (keyword == "reader") {
        unsigned port = 0;
        in >> port >> std::ws;
        std::string name;
        std::getline(in, name);
        readers_.push_back(std::make_unique<Reader>(static_cast<std::uint16_t>(port), name));
      } else if (keyword == "trace") {
        std::string tracePath;
        std::getline(in >> std::ws, tracePath);
        trace.Open(tracePath);
      }
    }
    for (auto& reader : readers_) {
      if (!reader->Listen()) {
        return false;
      }
    }
    return true;
  }

  std::once_flag once_;
  bool ready_ = false;
  std::vector<std::unique_ptr<Reader>> readers_;

  std::mutex mutex_;
  ULONG_PTR lastHandle_ = 0x1000;
  std::map<SCARDCONTEXT, bool> contexts_;
  std::map<SCARDHANDLE, Connection> cards_;
  std::map<Reader*, SCARDHANDLE> transactions_;  // each reader's holder
  std::condition_variable transactionEnded_;

  bool EndTransactionLocked(SCARDHANDLE card) {
    for (auto it = transactions_.begin(); it != transactions_.end(); ++it) {
      if (it->second == card) {
        transactions_.erase(it);
        transactionEnded_.notify_all();
        return true;
      }
    }
    return false;
  }
};

// Never destroyed: the readers' threads use it until the process ends.
Library& library = *new Library;

LONG Traced(const std::string& call, LONG status, const std::string& more = "") {
  trace.Line(call + " -> " + Hex(status) + (more.empty() ? "" : " " + more));
  return status;
}

}  // namespace

extern "C" {

__declspec(dllexport) extern const SCARD_IO_REQUEST g_rgSCardT0Pci;
__declspec(dllexport) extern const SCARD_IO_REQUEST g_rgSCardT1Pci;
const SCARD_IO_REQUEST g_rgSCardT0Pci = {kProtocolT0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {kProtocolT1, sizeof(SCARD_IO_REQUEST)};

__declspec(dllexport) LONG WINAPI
    SCardEstablishContext(DWORD scope, const void*, const void*, SCARDCONTEXT* context) {
  if (!library.Ready()) {
    return kNoService;
  }
  if (context == nullptr) {
    return Traced("SCardEstablishContext", kInvalidParameter);
  }
  if (scope != kScopeUser && scope != kScopeSystem) {
    return Traced("SCardEstablishContext", kInvalidValue);
  }
  *context = library.NewContext();
  return Traced("SCardEstablishContext", kSuccess, "context=" + std::to_string(*context));
}

__declspec(dllexport) LONG WINAPI SCardReleaseContext(SCARDCONTEXT context) {
  if (!library.Ready()) {
    return kNoService;
  }
  return Traced("SCardReleaseContext context=" + std::to_string(context),
                library.ReleaseContext(context) ? kSuccess : kInvalidHandle);
}

__declspec(dllexport) LONG WINAPI SCardListReadersW(SCARDCONTEXT context, const wchar_t* groups,
                                                    wchar_t* readers, DWORD* length) {
  if (!library.Ready()) {
    return kNoService;
  }
  const std::string call = "SCardListReadersW";
  if (!library.ValidContext(context)) {
    return Traced(call, kInvalidHandle);
  }
  if (groups != nullptr || length == nullptr || *length == kAutoAllocate) {
    return Traced(call, kInvalidParameter);  // not what the programs ask
  }
  if (library.Readers().empty()) {
    return Traced(call, kNoReadersAvailable);
  }
  std::wstring names;
  for (const auto& reader : library.Readers()) {
    names += Wide(reader->Name()) + L'\0';
  }
  names += L'\0';
  const auto needed = static_cast<DWORD>(names.size());
  if (readers == nullptr) {
    *length = needed;
    return Traced(call, kSuccess, "size=" + std::to_string(needed));
  }
  if (*length < needed) {
    *length = needed;
    return Traced(call, kInsufficientBuffer);
  }
  names.copy(readers, names.size());
  *length = needed;
  return Traced(call, kSuccess, "names=" + std::to_string(library.Readers().size()));
}

__declspec(dllexport) LONG WINAPI SCardConnectW(SCARDCONTEXT context, const wchar_t* name, DWORD,
                                                DWORD protocols, SCARDHANDLE* card, DWORD* active) {
  if (!library.Ready()) {
    return kNoService;
  }
  if (!library.ValidContext(context)) {
    return Traced("SCardConnectW", kInvalidHandle);
  }
  if (name == nullptr || card == nullptr || active == nullptr) {
    return Traced("SCardConnectW", kInvalidParameter);
  }
  Reader* reader = nullptr;
  for (const auto& candidate : library.Readers()) {
    if (Wide(candidate->Name()) == name) {
      reader = candidate.get();
    }
  }
  if (reader == nullptr) {
    return Traced("SCardConnectW", kUnknownReader);
  }
  const std::string call = "SCardConnectW " + reader->Name();
  Bytes atr;
  const std::uint64_t generation = reader->Present(&atr);
  if (generation == 0) {
    return Traced(call, kNoSmartcard);
  }
  // T=1 when both sides offer it, as pcscd and Windows choose.
  const DWORD common = OfferedProtocols(atr) & protocols;
  const DWORD protocol = (common & kProtocolT1) != 0   ? kProtocolT1
                         : (common & kProtocolT0) != 0 ? kProtocolT0
                                                       : 0;
  if (protocol == 0) {
    return Traced(call, kProtoMismatch);
  }
  *card = library.NewCard({reader, generation, protocol});
  *active = protocol;
  return Traced(call, kSuccess,
                "card=" + std::to_string(*card) + " protocol=" + std::to_string(protocol));
}

__declspec(dllexport) LONG WINAPI
    SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const BYTE* send,
                  DWORD sendLength, SCARD_IO_REQUEST*, BYTE* receive, DWORD* receiveLength) {
  if (!library.Ready()) {
    return kNoService;
  }
  const std::string call = "SCardTransmit card=" + std::to_string(card);
  Connection connection{};
  if (!library.FindCard(card, connection)) {
    return Traced(call, kInvalidHandle);
  }
  if (sendPci == nullptr || sendPci->dwProtocol != connection.protocol || send == nullptr ||
      receive == nullptr || receiveLength == nullptr) {
    return Traced(call, kInvalidParameter);
  }
  Bytes response;
  const LONG status =
      connection.reader->Exchange(connection.generation, Bytes(send, send + sendLength), response);
  if (status != kSuccess) {
    return Traced(call, status);
  }
  if (response.size() > *receiveLength) {
    return Traced(call, kInsufficientBuffer);
  }
  std::copy(response.begin(), response.end(), receive);
  *receiveLength = static_cast<DWORD>(response.size());
  return Traced(call, kSuccess);
}

// Waits until a state differs from what the caller knows. The trace names
// the entries that changed.
__declspec(dllexport) LONG WINAPI SCardGetStatusChangeW(SCARDCONTEXT context, DWORD timeout,
                                                        SCARD_READERSTATEW* states, DWORD count) {
  if (!library.Ready()) {
    return kNoService;
  }
  const std::string call = "SCardGetStatusChangeW";
  if (!library.ValidContext(context)) {
    return Traced(call, kInvalidHandle);
  }
  if (states == nullptr && count != 0) {
    return Traced(call, kInvalidParameter);
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(timeout == kInfinite ? 0 : timeout);
  while (true) {
    const std::uint64_t epoch = changes.Epoch();
    std::string changed;
    for (DWORD i = 0; i < count; ++i) {
      SCARD_READERSTATEW& entry = states[i];
      DWORD state = kStateUnknown;
      Bytes atr;
      if (std::wstring(entry.szReader) == kPnpNotification) {
        state = static_cast<DWORD>(library.Readers().size() << 16);
      } else {
        for (const auto& reader : library.Readers()) {
          if (Wide(reader->Name()) == entry.szReader) {
            state = reader->State(atr);
          }
        }
      }
      entry.cbAtr = static_cast<DWORD>(std::min<std::size_t>(atr.size(), sizeof entry.rgbAtr));
      std::copy_n(atr.begin(), entry.cbAtr, entry.rgbAtr);
      if (state != (entry.dwCurrentState & ~kStateChanged)) {
        state |= kStateChanged;
        changed += (changed.empty() ? "" : ",") + Narrow(entry.szReader);
      }
      entry.dwEventState = state;
    }
    if (!changed.empty()) {
      return Traced(call, kSuccess, "changed=" + changed);
    }
    const LONG waited = changes.Wait(context, epoch, timeout == kInfinite ? nullptr : &deadline);
    if (waited != kSuccess) {
      return Traced(call, waited);
    }
  }
}

__declspec(dllexport) LONG WINAPI SCardCancel(SCARDCONTEXT context) {
  if (!library.Ready()) {
    return kNoService;
  }
  if (!library.ValidContext(context)) {
    return Traced("SCardCancel", kInvalidHandle);
  }
  changes.Cancel(context);
  return Traced("SCardCancel", kSuccess);
}

__declspec(dllexport) LONG WINAPI SCardBeginTransaction(SCARDHANDLE card) {
  if (!library.Ready()) {
    return kNoService;
  }
  return Traced("SCardBeginTransaction card=" + std::to_string(card),
                library.BeginTransaction(card));
}

__declspec(dllexport) LONG WINAPI SCardEndTransaction(SCARDHANDLE card, DWORD disposition) {
  if (!library.Ready()) {
    return kNoService;
  }
  return Traced("SCardEndTransaction card=" + std::to_string(card) +
                    " disposition=" + std::to_string(disposition),
                library.EndTransaction(card));
}

__declspec(dllexport) LONG WINAPI SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
  if (!library.Ready()) {
    return kNoService;
  }
  return Traced("SCardDisconnect card=" + std::to_string(card) +
                    " disposition=" + std::to_string(disposition),
                library.ReleaseCard(card) ? kSuccess : kInvalidHandle);
}

}  // extern "C"

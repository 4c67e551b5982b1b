#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "card_reader/pcsc.hpp"
#include "model/error.hpp"
#include "os/library.hpp"

// The PC/SC backend over the system's library, for both platforms: functions
// bound on first use, and one way of calling them that turns a status into
// the PC/SC error. Included by a platform's backend after its winscard.h,
// whose names (the same on both) it uses; the platform gives the rest as
// traits (see Backend).
namespace tavro::card_reader::pcsc {

// A function of a loaded library, looked up the first time it is needed.
template <typename Fn>
class LazyFunction {
 public:
  explicit LazyFunction(const char* name) : name_(name) {}

  model::Result<Fn*> Get(const os::LoadedLibrary& library) {
    std::call_once(once_, [&] {
      auto symbol = library.Symbol(name_);
      if (symbol) {
        function_ = reinterpret_cast<Fn*>(*symbol);
      } else {
        error_ = std::move(symbol.error());
      }
    });
    if (function_ == nullptr) {
      return std::unexpected(error_);
    }
    return function_;
  }

 private:
  const char* const name_;
  std::once_flag once_;
  Fn* function_ = nullptr;
  model::Error error_;
};

// Calls `function` with `args`; a status other than success becomes the
// error StatusText(status, message(status)).
template <typename Fn, typename Message, typename... Args>
model::Status Call(const os::LoadedLibrary& library, LazyFunction<Fn>& function,
                   const Message& message, Args... args) {
  auto bound = function.Get(library);
  if (!bound) {
    return std::unexpected(std::move(bound.error()));
  }
  const auto status = static_cast<std::uint32_t>((*bound)(args...));
  if (status != 0) {
    return model::Fail(StatusText(status, message(status)));
  }
  return {};
}

// The table over a loaded library. `Traits` holds what the platforms do not
// share:
//   Char                         the character of reader names (char, wchar_t)
//   ListReaders, Connect,        the types of the listing, connecting and
//   GetStatusChange              waiting functions
//   kListReaders, kConnect,      their names in the library (A or W)
//   kGetStatusChange
//   ReaderState                  the reader state structure of the waiting one
//   ToNative(utf8), ToUtf8(name) reader names between UTF-8 and the library's
//   Messages                     a callable (library, status) -> the system's
//                                message for a status
template <typename Traits>
class Backend final : public Api {
 public:
  Backend(os::LoadedLibrary library, const SCARD_IO_REQUEST* t0, const SCARD_IO_REQUEST* t1)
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
    auto bound = list_.Get(library_);
    if (!bound) {
      return std::unexpected(std::move(bound.error()));
    }
    // One round trip to the smart-card service for the usual list; a longer
    // one is asked for again in the size the library says it needs (a reader
    // plugged in meanwhile makes it ask once more).
    std::basic_string<typename Traits::Char> names(kUsualListLength, 0);
    DWORD size = static_cast<DWORD>(names.size());
    auto status = static_cast<std::uint32_t>(
        (*bound)(static_cast<SCARDCONTEXT>(context), nullptr, names.data(), &size));
    for (int attempt = 0;
         attempt < 3 && status == static_cast<std::uint32_t>(SCARD_E_INSUFFICIENT_BUFFER);
         ++attempt) {
      names.assign(std::max<std::size_t>(size, names.size() * 2), 0);
      size = static_cast<DWORD>(names.size());
      status = static_cast<std::uint32_t>(
          (*bound)(static_cast<SCARDCONTEXT>(context), nullptr, names.data(), &size));
    }
    if (status != 0) {
      return model::Fail(StatusText(status, messages_(library_, status)));
    }
    names.resize(std::min<std::size_t>(size, names.size()));
    return SplitMultiString(Traits::ToUtf8(names));
  }

  model::Result<Connection> Connect(ContextHandle context, const std::string& reader) override {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    const auto name = Traits::ToNative(reader);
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

  model::Result<Begun> BeginTransaction(CardHandle card) override {
    auto bound = begin_.Get(library_);
    if (!bound) {
      return std::unexpected(std::move(bound.error()));
    }
    const auto status = static_cast<std::uint32_t>((*bound)(static_cast<SCARDHANDLE>(card)));
    if (status == static_cast<std::uint32_t>(SCARD_W_RESET_CARD)) {
      return Begun::kCardReset;
    }
    if (status == static_cast<std::uint32_t>(SCARD_W_REMOVED_CARD)) {
      return Begun::kCardRemoved;
    }
    if (status != 0) {
      return model::Fail(StatusText(status, messages_(library_, status)));
    }
    return Begun::kBegun;
  }

  model::Status EndTransaction(CardHandle card) override {
    return Invoke(end_, static_cast<SCARDHANDLE>(card), DWORD{SCARD_LEAVE_CARD});
  }

  model::Result<bool> GetStatusChange(ContextHandle context, std::chrono::milliseconds timeout,
                                      std::span<ReaderState> states) override {
    auto bound = statusChange_.Get(library_);
    if (!bound) {
      return std::unexpected(std::move(bound.error()));
    }
    // The names stay put while the system holds pointers to them.
    std::vector<std::basic_string<typename Traits::Char>> names;
    names.reserve(states.size());
    std::vector<typename Traits::ReaderState> native(states.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
      names.push_back(Traits::ToNative(states[i].reader));
      native[i].szReader = names.back().c_str();
      native[i].dwCurrentState = static_cast<DWORD>(states[i].currentState);
    }
    const auto status = static_cast<std::uint32_t>(
        (*bound)(static_cast<SCARDCONTEXT>(context), static_cast<DWORD>(timeout.count()),
                 native.data(), static_cast<DWORD>(native.size())));
    if (status == static_cast<std::uint32_t>(SCARD_E_TIMEOUT)) {
      return false;
    }
    if (status != 0) {
      return model::Fail(StatusText(status, messages_(library_, status)));
    }
    for (std::size_t i = 0; i < states.size(); ++i) {
      states[i].eventState = static_cast<std::uint32_t>(native[i].dwEventState);
      const std::size_t atrLength = std::min<std::size_t>(native[i].cbAtr, sizeof native[i].rgbAtr);
      states[i].atr.assign(native[i].rgbAtr, native[i].rgbAtr + atrLength);
    }
    return true;
  }

  model::Status Cancel(ContextHandle context) override {
    return Invoke(cancel_, static_cast<SCARDCONTEXT>(context));
  }

 private:
  // Characters of a reader list that most machines' fit in: four readers
  // with names of the usual length.
  static constexpr std::size_t kUsualListLength = 512;

  template <typename Fn, typename... Args>
  model::Status Invoke(LazyFunction<Fn>& function, Args... args) {
    return Call(
        library_, function, [this](std::uint32_t status) { return messages_(library_, status); },
        args...);
  }

  const os::LoadedLibrary library_;
  const SCARD_IO_REQUEST* const t0_;
  const SCARD_IO_REQUEST* const t1_;
  typename Traits::Messages messages_;
  LazyFunction<decltype(SCardEstablishContext)> establish_{"SCardEstablishContext"};
  LazyFunction<decltype(SCardReleaseContext)> release_{"SCardReleaseContext"};
  LazyFunction<typename Traits::ListReaders> list_{Traits::kListReaders};
  LazyFunction<typename Traits::Connect> connect_{Traits::kConnect};
  LazyFunction<decltype(SCardTransmit)> transmit_{"SCardTransmit"};
  LazyFunction<decltype(SCardDisconnect)> disconnect_{"SCardDisconnect"};
  LazyFunction<decltype(SCardBeginTransaction)> begin_{"SCardBeginTransaction"};
  LazyFunction<decltype(SCardEndTransaction)> end_{"SCardEndTransaction"};
  LazyFunction<typename Traits::GetStatusChange> statusChange_{Traits::kGetStatusChange};
  LazyFunction<decltype(SCardCancel)> cancel_{"SCardCancel"};
};

// Loads `libraryName`, looks up its T=0 and T=1 protocol control structures
// and makes the backend over them. The backend is never destroyed: the
// library stays loaded until the process ends.
template <typename Traits>
model::Result<Api*> LoadBackend(const char* libraryName) {
  auto library = os::LoadedLibrary::Open(libraryName);
  if (!library) {
    return std::unexpected(std::move(library.error()));
  }
  auto t0 = library->Symbol("g_rgSCardT0Pci");
  if (!t0) {
    return std::unexpected(std::move(t0.error()));
  }
  auto t1 = library->Symbol("g_rgSCardT1Pci");
  if (!t1) {
    return std::unexpected(std::move(t1.error()));
  }
  return new Backend<Traits>(std::move(*library), static_cast<const SCARD_IO_REQUEST*>(*t0),
                             static_cast<const SCARD_IO_REQUEST*>(*t1));
}

}  // namespace tavro::card_reader::pcsc

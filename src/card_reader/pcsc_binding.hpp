#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "card_reader/pcsc.hpp"
#include "model/error.hpp"
#include "os/library.hpp"

// What the two PC/SC backends share: functions bound on first use, and one
// way of calling them that turns a status into the PC/SC error.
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

// Loads `libraryName`, looks up its T=0 and T=1 protocol control structures
// and makes the backend over them. The backend is never destroyed: the
// library stays loaded until the process ends.
template <typename Backend, typename Request>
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
  return new Backend(std::move(*library), static_cast<const Request*>(*t0),
                     static_cast<const Request*>(*t1));
}

}  // namespace tavro::card_reader::pcsc

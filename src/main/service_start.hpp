#pragma once

#include <optional>

#include "main/command_line.hpp"
#include "windows_service/wrapper.hpp"

namespace tavro::main {

// The exit status of a service program that cannot tell how it was started.
inline constexpr int kCannotTellHowStarted = 2;

// How this service program was started: by the service manager or by a user.
// When that cannot be read, the error is told on standard error, before
// anything else is read; the program then ends with kCannotTellHowStarted.
inline std::optional<windows_service::wrapper::Started> HowStarted() {
  auto started = windows_service::wrapper::HowStarted();
  if (!started) {
    TellOnStandardError(started.error().message + "\n");
    return std::nullopt;
  }
  return *started;
}

}  // namespace tavro::main

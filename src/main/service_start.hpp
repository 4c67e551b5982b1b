#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "main/command_line.hpp"
#include "windows_service/exit_codes.hpp"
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

// The command line of the service program `service`, read as CommandLineOf
// reads it. A bad one, in a program that the service manager started, also
// ends the service as a failed start, with kCommandLineExitCode and the
// complaint in the event log (wrapper::RefuseRun): the Windows service
// manager would otherwise take the program's end for a crash. The program
// then ends with kBadCommandLine.
inline std::optional<config::CommandLine> ServiceCommandLineOf(
    std::span<const std::string> args, const windows_service::ServiceConfig& service) {
  auto line = config::ReadCommandLine(args);
  if (line) {
    return std::move(*line);
  }
  TellOnStandardError(line.error().message);
  const auto started = windows_service::wrapper::HowStarted();
  if (started && *started == windows_service::wrapper::Started::ByServiceManager) {
    auto refused = windows_service::wrapper::RefuseRun(
        service, {windows_service::kCommandLineExitCode, std::move(line.error().message)});
    if (!refused) {
      TellOnStandardError(refused.error().message + "\n");
    }
  }
  return std::nullopt;
}

}  // namespace tavro::main

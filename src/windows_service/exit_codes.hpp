#pragma once

#include <cstdint>

#include "model/start_failure.hpp"

// The service-specific exit codes of a Windows service that stops on an
// error: the service manager records the service as stopped with
// ERROR_SERVICE_SPECIFIC_ERROR (1066) and the code, which `sc query` shows
// as SERVICE_EXIT_CODE. A stop by the manager reports 0. The numbers stay
// as they are: monitoring and scripts tell the causes apart by them.
namespace tavro::windows_service {

// The program's background thread could not start.
inline constexpr std::uint32_t kStartFailedExitCode = 1;
// The program's Stop failed.
inline constexpr std::uint32_t kStopFailedExitCode = 2;
// "Config read error: ...": the configuration file.
inline constexpr std::uint32_t kConfigurationExitCode = 3;
// "Error opening log file: ...".
inline constexpr std::uint32_t kLogFileExitCode = 4;
// "Web server run error: ...": the port (in use, or not allowed), the listen
// address, or an accept loop that failed.
inline constexpr std::uint32_t kWebFrontExitCode = 5;
// "Web server run error: ...": the TLS certificate or key.
inline constexpr std::uint32_t kCertificateExitCode = 6;
// The command line: an unknown option, an option without its value.
inline constexpr std::uint32_t kCommandLineExitCode = 7;
// The start did not finish within its limit (service_life.hpp).
inline constexpr std::uint32_t kStartTimeoutExitCode = 8;

constexpr std::uint32_t ExitCodeOf(model::StartCause cause) {
  switch (cause) {
    case model::StartCause::Configuration:
      return kConfigurationExitCode;
    case model::StartCause::LogFile:
      return kLogFileExitCode;
    case model::StartCause::WebFront:
      return kWebFrontExitCode;
    case model::StartCause::Certificate:
      return kCertificateExitCode;
  }
  return kWebFrontExitCode;
}

}  // namespace tavro::windows_service

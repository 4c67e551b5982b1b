#pragma once

#include <expected>
#include <string>

namespace tavro::model {

// What keeps a program from serving, as the start-up sequence and the web
// front hand it to the host that ends the program.
enum class StartCause {
  Configuration,  // the configuration file cannot be read or holds a bad value
  LogFile,        // the log file cannot be opened
  WebFront,       // the web front cannot listen (a port in use) or stopped serving
  Certificate,    // the TLS certificate or key cannot be used
};

struct StartFailure {
  StartCause cause;
  // The log entry that says why, "Config read error: " and the reason for one.
  std::string message;

  bool operator==(const StartFailure&) const = default;
};

// How a start-up sequence or a web front returns: neither does while it
// serves, so in the programs only with a failure.
using StartResult = std::expected<void, StartFailure>;

}  // namespace tavro::model

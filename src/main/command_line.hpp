#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.hpp"

namespace tavro::main {

// The exit status of a bad command line or a request for help.
inline constexpr int kBadCommandLine = 2;

// What ends a program before it does anything: `text` on standard error.
inline void TellOnStandardError(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The command line of `args` (program name first). A bad one, or a request
// for help, is told on standard error with the usage, before anything else
// is read; the program then ends with kBadCommandLine.
inline std::optional<config::CommandLine> CommandLineOf(std::span<const std::string> args) {
  auto line = config::ReadCommandLine(args);
  if (!line) {
    TellOnStandardError(line.error().message);
    return std::nullopt;
  }
  return std::move(*line);
}

}  // namespace tavro::main

#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "log/quote.hpp"

namespace spdlog::sinks {
class sink;
}

// The process-wide log. Every entry is one line "YYYY/MM/DD HH:MM:SS message"
// in local time; entries from different threads never interleave. It goes to
// standard error until start-up redirects it to the rotating log file.
namespace tavro::log {

// Writes `message` exactly as given; nothing in it is taken as a format.
void Print(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the entry, flushes, and ends the process at once with status 1:
// no destructors, no clean-up of any kind.
[[noreturn]] void Fatal(std::string_view message);

// Writes out what the log's destination may still hold back.
void Flush();

// Sends every later entry to `sink` alone. Safe while other threads write:
// each entry goes whole to the old destination or to the new one.
void SetSink(std::shared_ptr<spdlog::sinks::sink> sink);

// The default destination: the process's standard error stream.
std::shared_ptr<spdlog::sinks::sink> MakeStderrSink();

// Appends one entry in the log's line form; a line break is added only when
// the message does not already end with one.
void FormatEntry(const std::tm& localTime, std::string_view message, std::string& out);

}  // namespace tavro::log

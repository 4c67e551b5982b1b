#include "log/log.hpp"

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <mutex>

#include <fmt/chrono.h>
#include <spdlog/details/os.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace tavro::log {
namespace {

class EntryFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::tm local =
        spdlog::details::os::localtime(std::chrono::system_clock::to_time_t(msg.time));
    std::string line;
    FormatEntry(local, std::string_view(msg.payload.data(), msg.payload.size()), line);
    dest.append(line.data(), line.data() + line.size());
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<EntryFormatter>();
  }
};

// The log's one destination, which SetSink replaces: under the lock every
// entry is written with, so that a thread writing meanwhile sees the old
// destination or the new one, never a destination half replaced.
const std::shared_ptr<spdlog::sinks::dist_sink_mt>& Destination() {
  // The process has one log, written from every module, also on the way to
  // _Exit: it is never destroyed.
  static const auto* const destination = new std::shared_ptr<spdlog::sinks::dist_sink_mt>(
      std::make_shared<spdlog::sinks::dist_sink_mt>(
          std::vector<std::shared_ptr<spdlog::sinks::sink>>{MakeStderrSink()}));
  return *destination;
}

spdlog::logger& Logger() {
  static spdlog::logger* const logger = [] {
    auto* created = new spdlog::logger("", Destination());
    created->set_level(spdlog::level::trace);
    created->flush_on(spdlog::level::trace);
    created->set_error_handler([](const std::string&) {});  // a lost entry is not an error
    return created;
  }();
  return *logger;
}

}  // namespace

void FormatEntry(const std::tm& localTime, std::string_view message, std::string& out) {
  out.reserve(out.size() + 20 + message.size() + 1);
  fmt::format_to(std::back_inserter(out), "{:%Y/%m/%d %H:%M:%S} ", localTime);
  out.append(message);
  if (message.empty() || message.back() != '\n') {
    out.push_back('\n');
  }
}

void Print(std::string_view message) {
  Logger().log(spdlog::level::info, spdlog::string_view_t(message.data(), message.size()));
}

void Fatal(std::string_view message) {
  Print(message);
  Flush();
  std::_Exit(1);
}

void Flush() {
  Logger().flush();
}

void SetSink(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_formatter(std::make_unique<EntryFormatter>());
  Destination()->set_sinks({std::move(sink)});
}

std::shared_ptr<spdlog::sinks::sink> MakeStderrSink() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(std::make_unique<EntryFormatter>());
  return sink;
}

}  // namespace tavro::log

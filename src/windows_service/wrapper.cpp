#include "windows_service/wrapper.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/chrono.h>

namespace tavro::windows_service::wrapper {
namespace {

class StderrLogger final : public Logger {
 public:
  void Error(std::string_view message) override {
    const std::string line =
        fmt::format("E: {:%H:%M:%S} {}\n", fmt::localtime(std::time(nullptr)), message);
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  std::mutex mutex_;
};

}  // namespace

Logger& ConsoleLogger() {
  // Never destroyed: it may be used until the process ends.
  static StderrLogger* const logger = new StderrLogger;
  return *logger;
}

}  // namespace tavro::windows_service::wrapper

#include "windows_service/wrapper.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <boost/beast/core/string.hpp>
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

bool IsServiceManager(std::string_view image) {
  const auto slash = image.find_last_of("\\/");
  const std::string_view name = slash == std::string_view::npos ? image : image.substr(slash + 1);
  return boost::beast::iequals(name, "services.exe");
}

}  // namespace

bool ServiceRun(std::span<const TokenGroup> groups, std::string_view parentImage) {
  if (IsServiceManager(parentImage)) {
    return true;
  }
  const auto first =
      std::ranges::find_if(groups, [](TokenGroup group) { return group != TokenGroup::Other; });
  return first != groups.end() && *first == TokenGroup::Service;
}

Logger& ConsoleLogger() {
  // Never destroyed: it may be used until the process ends.
  static StderrLogger* const logger = new StderrLogger;
  return *logger;
}

}  // namespace tavro::windows_service::wrapper

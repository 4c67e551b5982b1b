#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "initializer/log_file_check.hpp"

namespace tavro::initializer {

model::Result<LogFileCheck> LogFileCheck::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return model::Fail("open " + path + ": " + std::system_category().message(errno));
  }
  return LogFileCheck(fd);
}

void LogFileCheck::Close() noexcept {
  if (handle_ != kInvalid) {
    ::close(static_cast<int>(handle_));
    handle_ = kInvalid;
  }
}

}  // namespace tavro::initializer

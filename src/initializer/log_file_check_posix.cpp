#include <fcntl.h>

#include "initializer/log_file_check.hpp"
#include "os/fd_posix.hpp"

namespace tavro::initializer {

struct LogFileCheck::File {
  os::UniqueFd fd;
};

model::Result<LogFileCheck> LogFileCheck::Open(const std::string& path) {
  auto fd = os::Open(path, O_RDWR | O_CREAT, 0666);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  return LogFileCheck(std::unique_ptr<File, FileDeleter>(new File{std::move(*fd)}));
}

void LogFileCheck::FileDeleter::operator()(File* file) const noexcept {
  delete file;
}

}  // namespace tavro::initializer

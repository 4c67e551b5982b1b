#include <windows.h>

#include "initializer/log_file_check.hpp"
#include "os/error.hpp"
#include "os/handle_win32.hpp"
#include "text/windows.hpp"

namespace tavro::initializer {

struct LogFileCheck::File {
  os::UniqueHandle handle;
};

model::Result<LogFileCheck> LogFileCheck::Open(const std::string& path) {
  // FILE_SHARE_DELETE lets rotation rename the file while this handle is open.
  os::UniqueHandle file(CreateFileW(text::ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    return std::unexpected(os::LastError("open " + path));
  }
  return LogFileCheck(std::unique_ptr<File, FileDeleter>(new File{std::move(file)}));
}

void LogFileCheck::FileDeleter::operator()(File* file) const noexcept {
  delete file;
}

}  // namespace tavro::initializer

#include <windows.h>

#include "initializer/log_file_check.hpp"
#include "text/windows.hpp"

namespace tavro::initializer {

model::Result<LogFileCheck> LogFileCheck::Open(const std::string& path) {
  // FILE_SHARE_DELETE lets rotation rename the file while this handle is open.
  HANDLE file = CreateFileW(text::ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return model::Fail("open " + path + ": " + text::SystemErrorMessage(GetLastError()));
  }
  return LogFileCheck(reinterpret_cast<std::intptr_t>(file));
}

void LogFileCheck::Close() noexcept {
  if (handle_ != kInvalid) {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = kInvalid;
  }
}

}  // namespace tavro::initializer

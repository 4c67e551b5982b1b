#include "os/handle_win32.hpp"

namespace tavro::os {

void UniqueHandle::reset(HANDLE handle) noexcept {
  if (*this && handle_ != handle) {
    ::CloseHandle(handle_);
  }
  handle_ = handle;
}

}  // namespace tavro::os

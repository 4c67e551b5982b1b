/*
 * Gives HandleTraits its Close, which releases a kernel object through CloseHandle.
 */
#include "os/handle_win32.hpp"

namespace tavro::os {

void HandleTraits::Close(HANDLE handle) noexcept {
  ::CloseHandle(handle);
}

}  // namespace tavro::os

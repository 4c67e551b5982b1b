/*
 * On POSIX the last error is errno itself, so ErrnoMessage can describe it.
 */
#include <cerrno>

#include "os/error.hpp"

namespace tavro::os {

std::string SystemMessage(int code) {
  return ErrnoMessage(code);
}

int LastErrorCode() {
  return errno;
}

}  // namespace tavro::os

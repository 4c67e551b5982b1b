#include "os/error.hpp"

#include <cerrno>
#include <system_error>

namespace tavro::os {

// generic_category is strerror on every platform; system_category would read
// the code as a Win32 one on Windows.
std::string ErrnoMessage(int code) {
  return std::generic_category().message(code);
}

model::Error ErrnoError(std::string_view what, int fallback) {
  return CallError(what, ErrnoMessage(errno != 0 ? errno : fallback));
}

}  // namespace tavro::os

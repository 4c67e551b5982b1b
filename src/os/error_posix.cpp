#include <cerrno>
#include <system_error>

#include "os/error.hpp"

namespace tavro::os {

std::string SystemMessage(int code) {
  return std::system_category().message(code);
}

int LastErrorCode() {
  return errno;
}

}  // namespace tavro::os

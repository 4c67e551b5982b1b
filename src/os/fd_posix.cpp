#include "os/fd_posix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "os/error.hpp"

namespace tavro::os {

// Linux frees the descriptor even when close fails, so it is never retried:
// a retry could close a descriptor another thread has just been given.
void FdTraits::Close(int fd) noexcept {
  ::close(fd);
}

model::Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd) {
    return std::unexpected(LastError("open " + path));
  }
  return fd;
}

model::Result<Pipe> MakePipe(int flags) {
  int ends[2];
  if (::pipe2(ends, flags | O_CLOEXEC) != 0) {
    return std::unexpected(LastError("pipe2"));
  }
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace tavro::os

#pragma once

// POSIX only: included by *_posix.cpp files.

#include <string>
#include <sys/types.h>
#include <utility>

#include "model/error.hpp"

namespace tavro::os {

// A file descriptor that closes with its owner.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives up ownership without closing; the owner is left empty.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes what is held and takes `fd` instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; fails with "open <path>: <reason>".
model::Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode = 0);

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// pipe2(2) with O_CLOEXEC added to `flags`.
model::Result<Pipe> MakePipe(int flags);

}  // namespace tavro::os

#pragma once

// POSIX only: included by *_posix.cpp files.

#include <string>
#include <sys/types.h>

#include "model/error.hpp"
#include "os/unique.hpp"

namespace tavro::os {

struct FdTraits {
  using Handle = int;
  static constexpr int kEmpty = -1;
  static bool IsValid(int fd) noexcept { return fd >= 0; }
  static void Close(int fd) noexcept;
};

// A file descriptor that closes with its owner.
using UniqueFd = UniqueResource<FdTraits>;

// open(2) with O_CLOEXEC added; fails with "open <path>: <reason>".
model::Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode = 0);

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// pipe2(2) with O_CLOEXEC added to `flags`.
model::Result<Pipe> MakePipe(int flags);

}  // namespace tavro::os

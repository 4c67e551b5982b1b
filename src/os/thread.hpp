#pragma once

#include <cstddef>
#include <functional>

#include "model/error.hpp"

namespace tavro::os {

// The stack of a connection or task thread: small, so that idle connections
// cost little; the sanitizers need far more room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kSmallThreadStack = 8 * 1024 * 1024;
#else
inline constexpr std::size_t kSmallThreadStack = 256 * 1024;
#endif

// Runs `body` on a new detached thread with a stack of `stackSize` bytes
// (std::thread cannot choose its stack, and the default of 8 MiB reserves far
// more than a connection needs). The thread destroys `body` when it returns;
// if no thread starts, `body` is destroyed unrun before the error returns.
model::Status StartThread(std::move_only_function<void()> body, std::size_t stackSize);

}  // namespace tavro::os

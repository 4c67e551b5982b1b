#pragma once

#include <cstddef>
#include <functional>

#include "model/error.hpp"

namespace tavro::os {

// Runs `body` on a new detached thread with a stack of `stackSize` bytes
// (std::thread cannot choose its stack, and the default of 8 MiB reserves far
// more than a connection needs). The thread destroys `body` when it returns;
// if no thread starts, `body` is destroyed unrun before the error returns.
model::Status StartThread(std::move_only_function<void()> body, std::size_t stackSize);

}  // namespace tavro::os

#pragma once

#include <cstddef>

namespace tavro::bench {

// The heap allocations (operator new) this process has made so far: a
// benchmark linking allocation_count.cpp counts them all.
std::size_t AllocationCount();

}  // namespace tavro::bench

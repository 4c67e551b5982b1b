// Replaces the global operator new, counting. In a file of its own, so that
// no call is inlined against a free() the compiler would take for a mismatch.
#include "allocation_count.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> count{0};
}  // namespace

void* operator new(std::size_t size) {
  count.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace tavro::bench {

std::size_t AllocationCount() {
  return count.load(std::memory_order_relaxed);
}

}  // namespace tavro::bench

#pragma once

#include <chrono>
#include <thread>

namespace tavro::websocket {

// Ticks at fixed multiples of a period from its start, on the steady clock.
// A caller that is busy past a tick finds one tick waiting; further missed
// ticks are dropped, not caught up.
class Ticker {
 public:
  explicit Ticker(std::chrono::steady_clock::duration period)
      : start_(std::chrono::steady_clock::now()), period_(period), next_(start_ + period) {}

  void Wait() {
    const auto now = std::chrono::steady_clock::now();
    if (next_ <= now) {
      next_ = start_ + ((now - start_) / period_ + 1) * period_;
      return;
    }
    std::this_thread::sleep_until(next_);
    next_ += period_;
  }

 private:
  const std::chrono::steady_clock::time_point start_;
  const std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace tavro::websocket

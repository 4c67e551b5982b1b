#pragma once

#include <chrono>

#include "os/steady_time.hpp"

namespace tavro::websocket {

// Ticks at fixed multiples of a period from its start. A caller that is busy
// past a tick finds one tick waiting; further missed ticks are dropped, not
// caught up.
class Ticker {
 public:
  Ticker(const os::SteadyTime& time, std::chrono::steady_clock::duration period)
      : time_(time), start_(time.now()), period_(period), next_(start_ + period) {}

  void Wait() {
    const auto now = time_.now();
    if (next_ <= now) {
      next_ = start_ + ((now - start_) / period_ + 1) * period_;
      return;
    }
    time_.sleep({}, next_ - now);  // the push runs as long as the process
    next_ += period_;
  }

 private:
  const os::SteadyTime& time_;
  const std::chrono::steady_clock::time_point start_;
  const std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace tavro::websocket

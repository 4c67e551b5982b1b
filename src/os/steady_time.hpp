#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tavro::os {

// A time source that setting the wall clock cannot move, and the pause
// between two rounds of a periodic task: the seam through which tests put a
// fake clock under such tasks, so that they never sleep.
struct SteadyTime {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration)> sleep;
};

inline SteadyTime RealSteadyTime() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); }};
}

}  // namespace tavro::os

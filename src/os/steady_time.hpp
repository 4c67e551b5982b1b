#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace tavro::os {

// A time source that setting the wall clock cannot move, and the pause
// between two rounds of a periodic task: the seam through which tests put a
// fake clock under such tasks, so that they never sleep. A pause ends early
// once its stop is asked for, so that the task's owner need not wait it out.
struct SteadyTime {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::stop_token stop, std::chrono::steady_clock::duration)> sleep;
};

inline SteadyTime RealSteadyTime() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::stop_token stop, std::chrono::steady_clock::duration d) {
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock lock(mutex);
            never.wait_for(lock, stop, d, [] { return false; });
          }};
}

}  // namespace tavro::os

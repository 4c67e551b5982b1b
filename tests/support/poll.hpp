#pragma once

#include <chrono>
#include <thread>

namespace tavro::testing {

// Asks `done` again and again, `interval` apart, until it holds or `timeout`
// has passed; whether it held. For what a test can only observe by asking
// (an answer over the network, a file), never for a time to pass.
template <typename Done>
bool PollUntil(Done done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (done()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace tavro::testing

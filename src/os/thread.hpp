#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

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

// A thread that its owner stops and waits for, as std::jthread, but started
// through StartThread: with the stack it asks for, and a failed start
// returned as an error rather than thrown.
class JoinedThread {
 public:
  JoinedThread() = default;  // no thread
  // Asks the thread to stop and waits until its body has returned.
  ~JoinedThread();
  JoinedThread(JoinedThread&&) noexcept = default;
  JoinedThread& operator=(JoinedThread&& other) noexcept;
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;

  // Runs `body` on a new thread, with the token that the owner's stop (or
  // the destructor) sets.
  static model::Result<JoinedThread> Start(std::move_only_function<void(std::stop_token)> body,
                                           std::size_t stackSize);

  bool Started() const { return state_ != nullptr; }
  // Asks the thread to stop without waiting for it; the destructor waits.
  void RequestStop() {
    if (state_) {
      state_->stop.request_stop();
    }
  }

 private:
  struct State {
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
  };
  explicit JoinedThread(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void StopAndWait();

  std::shared_ptr<State> state_;
};

}  // namespace tavro::os

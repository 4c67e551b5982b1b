/*
 * Runs a body on a detached thread that its owner can still stop and wait for, through a State
 * both sides share. The thread sets done under the mutex and signals ended; the owner requests the
 * stop, then waits for done. Shared ownership keeps the State alive until both have let go.
 */
#include "os/thread.hpp"

#include <utility>

namespace tavro::os {

JoinedThread::~JoinedThread() {
  StopAndWait();
}

JoinedThread& JoinedThread::operator=(JoinedThread&& other) noexcept {
  if (this != &other) {
    StopAndWait();
    state_ = std::move(other.state_);
  }
  return *this;
}

model::Result<JoinedThread> JoinedThread::Start(std::move_only_function<void(std::stop_token)> body,
                                                std::size_t stackSize) {
  auto state = std::make_shared<State>();
  auto started = StartThread(
      [state, body = std::move(body)]() mutable {
        // The body goes before the end is told, so nothing of it outlives
        // the owner's wait.
        {
          auto run = std::move(body);
          run(state->stop.get_token());
        }
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->ended.notify_all();
      },
      stackSize);
  if (!started) {
    return std::unexpected(std::move(started.error()));
  }
  return JoinedThread(std::move(state));
}

// Must not run on the thread itself, which would then wait for its own end.
void JoinedThread::StopAndWait() {
  // Default-constructed and moved-from objects have no state and nothing to wait for.
  if (!state_) {
    return;
  }
  state_->stop.request_stop();
  std::unique_lock lock(state_->mutex);
  // Testing done also covers a thread that ended before the wait began, whose notification is
  // already past.
  state_->ended.wait(lock, [&] { return state_->done; });
  // Unlocks first, because the reset may free the State and its mutex with it.
  lock.unlock();
  state_.reset();
}

}  // namespace tavro::os

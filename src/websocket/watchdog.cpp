#include "websocket/watchdog.hpp"

#include "log/log.hpp"

namespace tavro::websocket {

WriteDeadline ExpireWrites(ArmedWrites& armed, WriteDeadline now) {
  WriteDeadline next = WriteDeadline::max();
  for (auto it = armed.begin(); it != armed.end();) {
    const auto [deadline, transport] = it->second;
    if (now >= deadline) {
      transport->Shutdown();
      it = armed.erase(it);
      continue;
    }
    next = std::min(next, deadline);
    ++it;
  }
  return next;
}

std::uint64_t WriteWatchdog::Arm(http::Transport& transport,
                                 std::chrono::steady_clock::duration limit) {
  std::lock_guard lock(mutex_);
  if (!thread_.Started()) {
    auto started =
        os::JoinedThread::Start([this](std::stop_token stop) { Run(stop); }, os::kSmallThreadStack);
    if (started) {
      thread_ = std::move(*started);
    } else if (!startFailed_) {
      // The write goes unwatched; the next one tries again.
      startFailed_ = true;
      log::Printf("websocket: cannot watch the time of writes: {}", started.error().message);
    }
  }
  const std::uint64_t ticket = nextTicket_++;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  armed_[ticket] = {deadline, &transport};
  if (deadline < sleepsUntil_) {
    ++wakeups_;
    changed_.notify_all();
  }
  return ticket;
}

void WriteWatchdog::Disarm(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  armed_.erase(ticket);
}

void WriteWatchdog::Run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // Under the lock, so Disarm cannot return while a transport is touched.
    sleepsUntil_ = ExpireWrites(armed_, std::chrono::steady_clock::now());
    const std::uint64_t seen = wakeups_;
    const auto woken = [&] { return wakeups_ != seen; };
    if (sleepsUntil_ == WriteDeadline::max()) {
      changed_.wait(lock, stop, woken);
    } else {
      changed_.wait_until(lock, stop, sleepsUntil_, woken);
    }
  }
}

}  // namespace tavro::websocket

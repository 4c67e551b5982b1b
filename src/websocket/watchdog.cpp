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
  const auto deadline = time_.now() + limit;
  armed_[ticket] = {deadline, &transport};
  if (deadline < sleepsUntil_ && wake_ != nullptr) {
    wake_->request_stop();
  }
  return ticket;
}

void WriteWatchdog::Disarm(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  armed_.erase(ticket);
}

void WriteWatchdog::Run(std::stop_token stop) {
  // With nothing armed the thread still wakes now and then: a pause has a
  // length, which the clock adds to its present time.
  constexpr std::chrono::hours kIdlePause{24};
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // Under the lock, so Disarm cannot return while a transport is touched.
    const WriteDeadline now = time_.now();
    sleepsUntil_ = ExpireWrites(armed_, now);
    const auto pause = sleepsUntil_ == WriteDeadline::max() ? kIdlePause : sleepsUntil_ - now;
    // An Arm from here on ends the pause, even one that comes before it begins.
    std::stop_source wake;
    wake_ = &wake;
    lock.unlock();
    {
      const std::stop_callback stopping(stop, [&wake] { wake.request_stop(); });
      time_.sleep(wake.get_token(), pause);
    }
    lock.lock();
    wake_ = nullptr;
  }
}

}  // namespace tavro::websocket

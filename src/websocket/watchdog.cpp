#include "websocket/watchdog.hpp"

namespace tavro::websocket {

WriteWatchdog::~WriteWatchdog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::uint64_t WriteWatchdog::Arm(http::Transport& transport,
                                 std::chrono::steady_clock::duration limit) {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { Run(); });
  }
  const std::uint64_t ticket = nextTicket_++;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  armed_[ticket] = {deadline, &transport};
  if (deadline < sleepsUntil_) {
    changed_.notify_all();
  }
  return ticket;
}

void WriteWatchdog::Disarm(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  armed_.erase(ticket);
}

void WriteWatchdog::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (armed_.empty()) {
      sleepsUntil_ = Deadline::max();
      changed_.wait(lock);
      continue;
    }
    auto earliest = armed_.begin();
    for (auto it = armed_.begin(); it != armed_.end(); ++it) {
      if (it->second.first < earliest->second.first) {
        earliest = it;
      }
    }
    if (std::chrono::steady_clock::now() >= earliest->second.first) {
      // Under the lock, so Disarm cannot return while the transport is touched.
      earliest->second.second->Shutdown();
      armed_.erase(earliest);
      continue;
    }
    // A copy: the entry may be gone by the time the wait ends.
    const auto deadline = earliest->second.first;
    sleepsUntil_ = deadline;
    changed_.wait_until(lock, deadline);
  }
}

}  // namespace tavro::websocket

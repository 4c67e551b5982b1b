#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "http/transport.hpp"

namespace tavro::websocket {

// Ends writes that take too long: a write armed with a limit has its
// transport shut down when the limit passes, so the write fails instead of
// blocking on a page that has stopped reading. Its thread starts with the
// first write armed and ends with the object.
class WriteWatchdog {
 public:
  WriteWatchdog() = default;
  ~WriteWatchdog();
  WriteWatchdog(const WriteWatchdog&) = delete;
  WriteWatchdog& operator=(const WriteWatchdog&) = delete;

  // Returns the ticket for Disarm.
  std::uint64_t Arm(http::Transport& transport, std::chrono::steady_clock::duration limit);
  // After it returns, the watchdog no longer touches that transport.
  void Disarm(std::uint64_t ticket);

  // Arms for the life of the object.
  class Guard {
   public:
    Guard(WriteWatchdog& watchdog, http::Transport& transport,
          std::chrono::steady_clock::duration limit)
        : watchdog_(watchdog), ticket_(watchdog.Arm(transport, limit)) {}
    ~Guard() { watchdog_.Disarm(ticket_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    WriteWatchdog& watchdog_;
    std::uint64_t ticket_;
  };

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  void Run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t nextTicket_ = 1;
  std::map<std::uint64_t, std::pair<Deadline, http::Transport*>> armed_;
  // The deadline the thread sleeps until (max: none). An Arm wakes it only
  // for an earlier one, so a stream of sends does not wake it for each send.
  Deadline sleepsUntil_ = Deadline::max();
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tavro::websocket

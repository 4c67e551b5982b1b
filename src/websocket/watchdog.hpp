#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <utility>

#include "http/transport.hpp"
#include "os/steady_time.hpp"
#include "os/thread.hpp"

namespace tavro::websocket {

using WriteDeadline = std::chrono::steady_clock::time_point;

// The writes a watchdog watches, by ticket: each one's deadline and transport.
using ArmedWrites = std::map<std::uint64_t, std::pair<WriteDeadline, http::Transport*>>;

// One step of the watchdog: shuts down the transport of every write in
// `armed` whose deadline has come at `now`, and forgets those writes; returns
// the earliest deadline left (max when none is).
WriteDeadline ExpireWrites(ArmedWrites& armed, WriteDeadline now);

// Ends writes that take too long: a write armed with a limit has its
// transport shut down when the limit passes, so the write fails instead of
// blocking on a page that has stopped reading. Its thread starts with the
// first write armed and ends with the object; it reads and waits on `time`.
class WriteWatchdog {
 public:
  explicit WriteWatchdog(os::SteadyTime time) : time_(std::move(time)) {}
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
  void Run(std::stop_token stop);

  const os::SteadyTime time_;
  std::mutex mutex_;
  std::uint64_t nextTicket_ = 1;
  ArmedWrites armed_;
  // The deadline the thread sleeps until (max: none). An Arm wakes it only
  // for an earlier one, so a stream of sends does not wake it for each send.
  WriteDeadline sleepsUntil_ = WriteDeadline::max();
  // Ends the thread's present pause; set while the thread is between two
  // rounds.
  std::stop_source* wake_ = nullptr;
  bool startFailed_ = false;  // reported once
  // Last: stopped and waited for before the members it uses go.
  os::JoinedThread thread_;
};

}  // namespace tavro::websocket

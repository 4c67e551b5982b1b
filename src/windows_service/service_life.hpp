#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "model/error.hpp"
#include "os/steady_time.hpp"
#include "windows_service/wrapper.hpp"

// A service's life under the Windows service manager, apart from the calls
// that reach it: what the service reports, and when, as its program starts,
// serves, fails or is told to stop. The Win32 backend lives it with the real
// manager; the unit tests with a scripted one.
namespace tavro::windows_service::wrapper {

// The states a service reports (SERVICE_START_PENDING and the others).
enum class State { StartPending, Running, StopPending, Stopped };

// One report to the manager: SERVICE_STATUS without what never changes.
struct StatusReport {
  State state = State::Stopped;
  bool acceptsStop = false;      // the stop and shutdown controls
  std::uint32_t checkPoint = 0;  // the reports of one pending state count up from 1; else 0
  std::uint32_t waitHintMs = 0;  // pending states only
  std::uint32_t exitCode = 0;    // Stopped: the service-specific exit code; 0 without error

  bool operator==(const StatusReport&) const = default;
};

// What wakes the service's thread; a signal seen once each time it is given.
enum class Wake { Failed, Stop, Serving, Timeout };

// The service manager and the process's events, as a life sees them.
class Manager {
 public:
  // Sends one report. The last, Stopped, returns only once the manager has
  // heard it: without it the manager never lets the run end, so the backend
  // says why and ends the process.
  virtual model::Status Report(const StatusReport& report) = 0;
  // Writes an error entry to the system's log.
  virtual void LogError(std::string_view message) = 0;
  // Gives Serving or Failed to a Wait; called on the program's thread.
  virtual void Signal(Wake wake) = 0;
  // Waits for a stop control or a signal for up to `timeout` (none: without
  // end); when both are there, Failed comes first, then Stop, then Serving.
  virtual model::Result<Wake> Wait(std::optional<std::chrono::milliseconds> timeout) = 0;

 protected:
  Manager() = default;
  Manager(const Manager&) = default;
  Manager& operator=(const Manager&) = default;
  ~Manager() = default;
};

// While the program starts, the service says so again at this interval,
// each time with the next checkpoint, so that the manager, which gives up
// on a start that makes no progress within the wait hint, waits on.
inline constexpr std::chrono::milliseconds kStartReportInterval{1000};
inline constexpr std::uint32_t kStartWaitHintMs = 3000;
// A start that has not served by then hangs (a file, a device or a system
// call that never answers): the service stops with kStartTimeoutExitCode,
// so that the manager and its recovery see a failed start instead of one
// that goes on for ever. Far beyond a healthy start, also at a busy boot.
inline constexpr std::chrono::seconds kStartLimit{30};
// Stop's Destroy may wait for a card read in progress to let go of the
// reader. Generous, for a loaded machine.
inline constexpr std::uint32_t kStopWaitHintMs = 10000;

class ServiceLife {
 public:
  // Both must outlive the program's threads; `time` measures the start
  // against kStartLimit (its `now` alone: the manager's Wait does the waiting).
  ServiceLife(Program& program, Manager& manager, os::SteadyTime time)
      : program_(program), manager_(manager), time_(std::move(time)) {}

  // The life on the calling thread, from START_PENDING to STOPPED:
  // - START_PENDING, taking stop and shutdown, while the program starts;
  // - RUNNING, taking stop and shutdown, once it serves;
  // - a stop control, in either: STOP_PENDING, Stop, STOPPED with 0: Stopped;
  // - the program's `failed`, in either: its message in the system's log,
  //   STOPPED with its exit code, without Stop: Failed;
  // - a Start or a Stop that fails: STOPPED with kStartFailedExitCode or
  //   kStopFailedExitCode, and the error, for the host to log;
  // - no serving within kStartLimit: STOPPED with kStartTimeoutExitCode,
  //   without Stop (what hangs may be what Stop would wait for), and the
  //   error, for the host to log.
  // A report or a wait that fails is the run's error; a wait that fails
  // stops the program, which could no longer be stopped otherwise.
  model::Result<RunEnd> Live();

  // What Live returns, set before the last report: the manager may let
  // another thread read it as soon as it hears that the service stopped.
  model::Result<RunEnd> Outcome();

 private:
  void report(State state);
  // Sets the outcome, then reports STOPPED with `exitCode`.
  model::Result<RunEnd> end(model::Result<RunEnd> outcome, std::uint32_t exitCode);
  // The run's first error, kept.
  std::unexpected<model::Error> fail(const model::Error& error);

  Program& program_;
  Manager& manager_;
  const os::SteadyTime time_;
  State last_ = State::Stopped;
  std::uint32_t checkPoint_ = 0;
  model::Status result_;  // the run's first error

  std::mutex mutex_;
  std::optional<Failure> failure_;  // from the program's thread
  model::Result<RunEnd> outcome_ = RunEnd::Stopped;
};

}  // namespace tavro::windows_service::wrapper

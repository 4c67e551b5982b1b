#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "model/error.hpp"

// The service host wrapper: what runs a program as a system service (the
// Windows service control manager; systemd on Linux) or, started from a
// console, until the user interrupts it. One backend per platform.
namespace tavro::windows_service {

// The identity of a service: its name with the service manager (also the
// event-log source), the name shown to users, and its description.
struct ServiceConfig {
  std::string Name;
  std::string DisplayName;
  std::string Description;
};

namespace wrapper {

// Where the wrapper reports: the console's standard error stream in an
// interactive run, the system's log (event log, journal) in a service run.
class Logger {
 public:
  virtual void Error(std::string_view message) = 0;

 protected:
  Logger() = default;
  Logger(const Logger&) = default;
  Logger& operator=(const Logger&) = default;
  ~Logger() = default;
};

// Why a program could not start or stopped serving: the service-specific
// exit code that names the cause (windows_service/exit_codes.hpp) and the
// text of the program's log entry.
struct Failure {
  std::uint32_t exitCode = 0;
  std::string message;
};

// What the wrapper starts and stops.
class Program {
 public:
  // Returns at once; the work goes on in the background, which calls, on
  // its own thread, `serving` once the program serves, or `failed` once it
  // cannot start or stops serving, after logging why.
  virtual model::Status Start(std::function<void()> serving,
                              std::function<void(Failure)> failed) = 0;
  virtual model::Status Stop() = 0;

 protected:
  Program() = default;
  Program(const Program&) = default;
  Program& operator=(const Program&) = default;
  ~Program() = default;
};

// How a run ended.
enum class RunEnd {
  Stopped,  // told to stop; the program's Stop has run
  Failed,   // the program's `failed`, already reported; Stop has not run
};

class Service {
 public:
  virtual ~Service() = default;

  // The logger of this service's run; it lives as long as the process.
  virtual model::Result<Logger*> GetLogger() = 0;

  // Starts the program and blocks until the run ends:
  // - interactive: until Ctrl+C or Ctrl+Break (SIGINT or SIGTERM on POSIX),
  //   then Stop;
  // - service: reports its states to the service manager and runs until the
  //   manager's stop or shutdown control (SIGTERM under systemd), then Stop.
  //   Windows reports the service as starting until the program serves, and
  //   takes a stop while it starts.
  // A program's `failed` ends the run without Stop. On Windows the run
  // returns Failed, a service having first written the message to the event
  // log and reported that it stopped with the failure's exit code; on POSIX
  // the process ends at once with status 1, as after a fatal entry.
  // An error means the run could not take place, such as a program that is
  // neither interactive nor started by the service manager, or went wrong
  // in a way nobody has been told of yet.
  virtual model::Result<RunEnd> Run() = 0;
};

// How the process was started.
enum class Started {
  ByUser,            // from a console, a shell or a script: runs interactively
  ByServiceManager,  // by the Windows service manager or by systemd
};

// Asked once, first, by a service program. Windows decides by ServiceRun
// from the process's token and its parent, and fails when it cannot read the
// token; systemd is told by the variables it sets (NOTIFY_SOCKET,
// INVOCATION_ID).
model::Result<Started> HowStarted();

// The service object over `program`, which must outlive it, for a process
// started as `started` says. Fails only for an empty name.
model::Result<std::unique_ptr<Service>> New(Program& program, const ServiceConfig& config,
                                            Started started);

// Ends, as a failed start, the run of a service whose start is refused
// before there is a program to run (a bad command line), for a process that
// the service manager started; `failure` says why. The Windows service
// manager takes a process that ends before it connected for one that
// crashed: the service connects, writes the message to the event log and
// reports that it stopped with the failure's exit code. systemd reads the
// process's exit status and standard error, where the caller tells it: there
// is nothing to do. An error means the manager could not be told.
model::Status RefuseRun(const ServiceConfig& config, Failure failure);

// The groups of a process's token that tell how it was started.
enum class TokenGroup {
  Interactive,  // S-1-5-4: a user's logon at the console or remotely
  Service,      // S-1-5-6: started by the service manager
  Other,
};

// Whether a service program runs as a service rather than interactively:
// when its parent is the service manager (services.exe: the file name of
// `parentImage`, in any letter case, after any folder) or when the SERVICE
// group comes before the INTERACTIVE group in `groups`. Anything else is a
// user's run, also a token with neither group (an SSH or WinRM session, a
// scheduled task), which could never reach the service manager.
bool ServiceRun(std::span<const TokenGroup> groups, std::string_view parentImage);

// The logger of an interactive run: "E: hh:mm:ss message" on standard error,
// the time local.
Logger& ConsoleLogger();

}  // namespace wrapper
}  // namespace tavro::windows_service

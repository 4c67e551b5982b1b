// The service host wrapper under the Windows service control manager. How
// the process was started (started_win32.cpp) tells a service run from a
// user's: a service connects to the manager, reports its states (as
// ServiceLife decides them) and logs to the event log; a user's run waits
// for Ctrl+C and logs to the console.
#include <windows.h>

#include "windows_service/wrapper_win32.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <winsvc.h>

#include "os/error.hpp"
#include "os/handle_win32.hpp"
#include "os/steady_time.hpp"
#include "text/windows.hpp"
#include "windows_service/service_life.hpp"

namespace tavro::windows_service::wrapper {
namespace {

// The identifier of an error entry (a warning's would be 2, information's 1).
constexpr DWORD kErrorEventId = 3;
// The longest string ReportEvent takes.
constexpr std::size_t kMaxEventText = 31839;

class EventLogLogger final : public Logger {
 public:
  explicit EventLogLogger(HANDLE source) : source_(source) {}
  ~EventLogLogger() { DeregisterEventSource(source_); }
  EventLogLogger(const EventLogLogger&) = delete;
  EventLogLogger& operator=(const EventLogLogger&) = delete;

  void Error(std::string_view message) override {
    std::wstring wide = text::ToWide(message);
    wide.resize(std::min(wide.size(), kMaxEventText));
    LPCWSTR strings[] = {wide.c_str()};
    // Nowhere left to report a failure to.
    ReportEventW(source_, EVENTLOG_ERROR_TYPE, 0, kErrorEventId, nullptr, 1, 0, strings, nullptr);
  }

 private:
  const HANDLE source_;
};

// The event log logger of a service, made at the first call, from whichever
// thread reports first (the host's, the program's or the dispatcher's). The
// source need not be registered: the event log then files the entries under
// Application, without descriptions of their identifiers.
class EventLog {
 public:
  explicit EventLog(std::string name) : name_(std::move(name)) {}

  model::Result<Logger*> Get() {
    std::lock_guard lock(mutex_);
    if (!logger_) {
      HANDLE source = RegisterEventSourceW(nullptr, text::ToWide(name_).c_str());
      if (source == nullptr) {
        return std::unexpected(os::LastError("RegisterEventSource " + name_));
      }
      logger_.emplace(source);
    }
    return &*logger_;
  }

 private:
  const std::string name_;
  std::mutex mutex_;
  std::optional<EventLogLogger> logger_;
};

// The service manager and the run's events as ServiceLife sees them. A
// user's run reports to no manager: the console already holds the
// program's log entries.
class Win32Manager final : public Manager {
 public:
  Win32Manager(std::string name, bool serviceRun, EventLog& eventLog, os::UniqueHandle stop,
               os::UniqueHandle serving, os::UniqueHandle failed)
      : name_(std::move(name)),
        serviceRun_(serviceRun),
        eventLog_(eventLog),
        stop_(std::move(stop)),
        serving_(std::move(serving)),
        failed_(std::move(failed)) {}

  const std::string& Name() const { return name_; }

  // Before any report, in a service run.
  void SetStatusHandle(SERVICE_STATUS_HANDLE status) { status_ = status; }

  // Ctrl+C, Ctrl+Break, or the manager's stop or shutdown control.
  void RequestStop() { SetEvent(stop_.get()); }

  model::Status Report(const StatusReport& report) override;
  void LogError(std::string_view message) override;
  void Signal(Wake wake) override { SetEvent((wake == Wake::Failed ? failed_ : serving_).get()); }
  model::Result<Wake> Wait(std::optional<std::chrono::milliseconds> timeout) override;

  [[noreturn]] void Abandon(const model::Error& error);

 private:
  const std::string name_;
  const bool serviceRun_;
  EventLog& eventLog_;
  const os::UniqueHandle stop_;     // manual reset: it stays set once asked
  const os::UniqueHandle serving_;  // auto reset, as the one below: each is seen once
  const os::UniqueHandle failed_;
  SERVICE_STATUS_HANDLE status_ = nullptr;  // needs no closing
};

model::Status Win32Manager::Report(const StatusReport& report) {
  if (!serviceRun_) {
    return {};
  }
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  switch (report.state) {
    case State::StartPending:
      status.dwCurrentState = SERVICE_START_PENDING;
      break;
    case State::Running:
      status.dwCurrentState = SERVICE_RUNNING;
      break;
    case State::StopPending:
      status.dwCurrentState = SERVICE_STOP_PENDING;
      break;
    case State::Stopped:
      status.dwCurrentState = SERVICE_STOPPED;
      break;
  }
  status.dwControlsAccepted =
      report.acceptsStop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = report.exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = report.exitCode;
  status.dwCheckPoint = report.checkPoint;
  status.dwWaitHint = report.waitHintMs;
  if (!SetServiceStatus(status_, &status)) {
    auto error = os::LastError("SetServiceStatus");
    if (report.state == State::Stopped) {
      Abandon(error);
    }
    return std::unexpected(std::move(error));
  }
  return {};
}

void Win32Manager::LogError(std::string_view message) {
  if (!serviceRun_) {
    return;
  }
  if (auto logger = eventLog_.Get()) {
    (*logger)->Error(message);
  }
}

model::Result<Wake> Win32Manager::Wait(std::optional<std::chrono::milliseconds> timeout) {
  // In the order of Wake: the lowest index set wins.
  const HANDLE events[] = {failed_.get(), stop_.get(), serving_.get()};
  const DWORD waited = WaitForMultipleObjects(
      3, events, FALSE, timeout ? static_cast<DWORD>(timeout->count()) : INFINITE);
  switch (waited) {
    case WAIT_OBJECT_0:
      return Wake::Failed;
    case WAIT_OBJECT_0 + 1:
      return Wake::Stop;
    case WAIT_OBJECT_0 + 2:
      return Wake::Serving;
    case WAIT_TIMEOUT:
      return Wake::Timeout;
    default:
      return std::unexpected(os::LastError("WaitForMultipleObjects"));
  }
}

// Without the manager knowing that the service stopped, the dispatcher
// never returns and the run never ends: say why, and end the process.
void Win32Manager::Abandon(const model::Error& error) {
  if (auto logger = eventLog_.Get()) {
    (*logger)->Error(error.message);
  }
  ExitProcess(1);
}

// What the wrapper's thread and the Win32 callbacks share in one run.
class RunState {
 public:
  RunState(Program& program, Win32Manager& manager)
      : manager_(manager), life_(program, manager, os::RealSteadyTime()) {}

  void RequestStop() { manager_.RequestStop(); }

  // Until Ctrl+C or Ctrl+Break, then Stop; or until the program fails.
  model::Result<RunEnd> RunInteractive();

  // The service's life on the thread the dispatcher gave ServiceMain.
  void ServeOnThisThread(const wchar_t* serviceName);

  // What the service run ended with, once the dispatcher has returned.
  model::Result<RunEnd> Outcome() { return life_.Outcome(); }

 private:
  Win32Manager& manager_;
  ServiceLife life_;
};

// The run the Win32 callbacks without a context argument reach: the console
// control handler and ServiceMain. Set by the run, before either can be
// called, and cleared by the service that owns the run when it goes; in the
// programs it lives until the process ends, so that a late Ctrl+C still
// finds it.
RunState* current = nullptr;

BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    current->RequestStop();
    return TRUE;
  }
  // Closing the window ends the process at once with status 2, without
  // Stop, as in the console host; the system's own handler would end it with
  // STATUS_CONTROL_C_EXIT.
  ExitProcess(2);
}

// Called on the dispatcher's thread, which must not be held up. A stop
// while starting is taken too: the life then stops the program at once.
DWORD WINAPI OnServiceControl(DWORD control, DWORD, LPVOID, LPVOID context) {
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;  // the manager answers with the state last reported
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      static_cast<RunState*>(context)->RequestStop();
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

VOID WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  // The first argument is the name the manager started the service under.
  current->ServeOnThisThread(argc > 0 ? argv[0] : nullptr);
}

model::Result<RunEnd> RunState::RunInteractive() {
  if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    return std::unexpected(os::LastError("SetConsoleCtrlHandler"));
  }
  return life_.Live();
}

void RunState::ServeOnThisThread(const wchar_t* serviceName) {
  const std::string& name = manager_.Name();
  const std::wstring wideName = serviceName != nullptr ? serviceName : text::ToWide(name);
  const SERVICE_STATUS_HANDLE status =
      RegisterServiceCtrlHandlerExW(wideName.c_str(), OnServiceControl, this);
  if (status == nullptr) {
    manager_.Abandon(os::LastError("RegisterServiceCtrlHandlerEx " + name));
  }
  manager_.SetStatusHandle(status);
  // The dispatcher returns once the manager hears STOPPED, and the host
  // then reads the outcome, which the life sets before it says so.
  (void)life_.Live();
}

class Win32Service final : public Service {
 public:
  Win32Service(Program& program, ServiceConfig config, const Win32System& system)
      : program_(program), config_(std::move(config)), system_(system), eventLog_(config_.Name) {}
  ~Win32Service() override {
    if (run_) {
      SetConsoleCtrlHandler(OnConsoleControl, FALSE);
      current = nullptr;
    }
  }
  Win32Service(const Win32Service&) = delete;
  Win32Service& operator=(const Win32Service&) = delete;

  model::Result<Logger*> GetLogger() override {
    if (!system_.serviceRun) {
      return &ConsoleLogger();
    }
    return eventLog_.Get();
  }

  model::Result<RunEnd> Run() override {
    if (current != nullptr) {
      return model::Fail("the service has already run in this process");
    }
    // The stop request stays set for every later wait; the program's news is seen once.
    os::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    os::UniqueHandle serving(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    os::UniqueHandle failed(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!stop || !serving || !failed) {
      return std::unexpected(os::LastError("CreateEvent"));
    }
    manager_.emplace(config_.Name, system_.serviceRun, eventLog_, std::move(stop),
                     std::move(serving), std::move(failed));
    run_.emplace(program_, *manager_);
    current = &*run_;
    if (!system_.serviceRun) {
      return current->RunInteractive();
    }
    // Returns once the service has reported that it stopped.
    std::wstring name = text::ToWide(config_.Name);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
    if (!system_.startDispatcher(table)) {
      return std::unexpected(os::LastError("StartServiceCtrlDispatcher"));
    }
    return current->Outcome();
  }

 private:
  Program& program_;
  const ServiceConfig config_;
  const Win32System system_;
  EventLog eventLog_;
  std::optional<Win32Manager> manager_;
  std::optional<RunState> run_;
};

// A program that fails at once, with what kept it from starting.
class Refused final : public Program {
 public:
  explicit Refused(Failure failure) : failure_(std::move(failure)) {}

  model::Status Start(std::function<void()>, std::function<void(Failure)> failed) override {
    failed(failure_);
    return {};
  }
  model::Status Stop() override { return {}; }

 private:
  const Failure failure_;
};

}  // namespace

model::Status RefuseRun(const ServiceConfig& config, Failure failure) {
  Refused program(std::move(failure));
  auto service = New(program, config, Started::ByServiceManager);
  if (!service) {
    return std::unexpected(std::move(service.error()));
  }
  // Returns once the manager has heard that the service stopped.
  if (auto run = (*service)->Run(); !run) {
    return std::unexpected(std::move(run.error()));
  }
  return {};
}

model::Result<std::unique_ptr<Service>> New(Program& program, const ServiceConfig& config,
                                            const Win32System& system) {
  if (config.Name.empty()) {
    return model::Fail("the service has no name");
  }
  return std::make_unique<Win32Service>(program, config, system);
}

model::Result<std::unique_ptr<Service>> New(Program& program, const ServiceConfig& config,
                                            Started started) {
  return New(program, config, {started == Started::ByServiceManager, StartServiceCtrlDispatcherW});
}

}  // namespace tavro::windows_service::wrapper

// The service host wrapper under the Windows service control manager. The
// process's parent and the groups of its token tell a service run from a
// user's: a service
// connects to the manager, reports its states and logs to the event log; a
// user's run waits for Ctrl+C and logs to the console.
#include <windows.h>

#include "windows_service/wrapper_win32.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tlhelp32.h>
#include <utility>
#include <vector>
#include <winsvc.h>

#include "os/error.hpp"
#include "os/handle_win32.hpp"
#include "text/windows.hpp"

namespace tavro::windows_service::wrapper {
namespace {

// The identifier of an error entry (a warning's would be 2, information's 1).
constexpr DWORD kErrorEventId = 3;
// The longest string ReportEvent takes.
constexpr std::size_t kMaxEventText = 31839;

// Start only starts a thread; Stop's Destroy may wait for a card read in
// progress to let go of the reader. Generous, for a loaded machine.
constexpr DWORD kStartWaitHintMs = 3000;
constexpr DWORD kStopWaitHintMs = 10000;

// The service-specific exit codes of a failed Start and a failed Stop.
constexpr DWORD kStartFailedExitCode = 1;
constexpr DWORD kStopFailedExitCode = 2;

// The groups of the process's token that tell how it was started, in the
// token's order.
model::Result<std::vector<TokenGroup>> ReadTokenGroups() {
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) {
    return std::unexpected(os::LastError("OpenProcessToken"));
  }
  const os::UniqueHandle token(rawToken);
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenGroups, nullptr, 0, &size) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return std::unexpected(os::LastError("GetTokenInformation TokenGroups"));
  }
  // operator new aligns for any fundamental type, as TOKEN_GROUPS needs.
  const auto buffer = std::make_unique<std::byte[]>(size);
  if (!GetTokenInformation(token.get(), TokenGroups, buffer.get(), size, &size)) {
    return std::unexpected(os::LastError("GetTokenInformation TokenGroups"));
  }
  // Both are one sub-authority long, which is exactly what SID holds.
  SID interactive{SID_REVISION, 1, SECURITY_NT_AUTHORITY, {SECURITY_INTERACTIVE_RID}};
  SID service{SID_REVISION, 1, SECURITY_NT_AUTHORITY, {SECURITY_SERVICE_RID}};
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.get());
  std::vector<TokenGroup> found;
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    PSID sid = groups->Groups[i].Sid;
    found.push_back(EqualSid(sid, &interactive) ? TokenGroup::Interactive
                    : EqualSid(sid, &service)   ? TokenGroup::Service
                                                : TokenGroup::Other);
  }
  return found;
}

// The file name of the process that started this one, or empty when it
// cannot be seen; Toolhelp needs no access to the parent itself, which the
// service manager's protection would refuse.
std::string ParentImage() {
  const os::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    return {};
  }
  // The entry of process `id`, or nothing.
  const auto find = [&](DWORD id) -> std::optional<PROCESSENTRY32W> {
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
      if (entry.th32ProcessID == id) {
        return entry;
      }
    }
    return std::nullopt;
  };
  const auto self = find(GetCurrentProcessId());
  // Parent 0: started from outside Windows' process tree (Wine's, from Linux).
  if (!self || self->th32ParentProcessID == 0) {
    return {};
  }
  const auto parent = find(self->th32ParentProcessID);
  return parent ? text::FromWide(parent->szExeFile) : std::string();
}

// Reading the token is the first thing the process does; with no answer it
// cannot tell how to run, so it ends before reading anything else.
bool SystemServiceRun() {
  auto groups = ReadTokenGroups();
  if (!groups) {
    const std::string line = groups.error().message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(2);
  }
  return ServiceRun(*groups, ParentImage());
}

class EventLogLogger final : public Logger {
 public:
  explicit EventLogLogger(HANDLE source) : source_(source) {}

  void Error(std::string_view message) override {
    std::wstring wide = text::ToWide(message);
    wide.resize(std::min(wide.size(), kMaxEventText));
    LPCWSTR strings[] = {wide.c_str()};
    // Nowhere left to report a failure to.
    ReportEventW(source_, EVENTLOG_ERROR_TYPE, 0, kErrorEventId, nullptr, 1, 0, strings, nullptr);
  }

 private:
  const HANDLE source_;  // never deregistered: the logger lives as long as the process
};

// The event log logger of the process's one service, made at the first call.
// The source need not be registered: the event log then files the entries
// under Application, without descriptions of their identifiers.
model::Result<Logger*> EventLog(const std::string& name) {
  static std::mutex mutex;
  static Logger* logger = nullptr;
  std::lock_guard lock(mutex);
  if (logger == nullptr) {
    HANDLE source = RegisterEventSourceW(nullptr, text::ToWide(name).c_str());
    if (source == nullptr) {
      return std::unexpected(os::LastError("RegisterEventSource " + name));
    }
    // Never destroyed: it may report until the process ends.
    logger = new EventLogLogger(source);
  }
  return logger;
}

// What the wrapper's thread and the Win32 callbacks share in one run.
class RunState {
 public:
  RunState(Program& program, std::string name, os::UniqueHandle stop)
      : program_(program), name_(std::move(name)), stop_(std::move(stop)) {}

  // Ctrl+C, Ctrl+Break, or the manager's stop or shutdown control.
  void RequestStop() { SetEvent(stop_.get()); }

  // Until Ctrl+C or Ctrl+Break; then Stop.
  model::Status RunInteractive();

  // The service's life on the thread the dispatcher gave ServiceMain.
  void ServeOnThisThread(const wchar_t* serviceName);

  // What the service run ended with, once the dispatcher has returned.
  model::Status Outcome() {
    std::lock_guard lock(mutex_);
    return result_;
  }

 private:
  void Report(DWORD state, DWORD controlsAccepted, DWORD waitHintMs);
  void ReportStopped(model::Status result, DWORD specificExitCode);
  void Keep(const model::Error& error);
  [[noreturn]] void Abandon(const model::Error& error);

  Program& program_;
  const std::string name_;
  const os::UniqueHandle stop_;  // manual reset: it stays set once asked

  // Used by the thread of ServiceMain alone.
  SERVICE_STATUS_HANDLE status_ = nullptr;  // needs no closing
  DWORD checkPoint_ = 0;

  std::mutex mutex_;
  model::Status result_;  // the first failure of the service run
};

// The run the Win32 callbacks without a context argument reach: the console
// control handler and ServiceMain. Set once, before either can be called,
// and never destroyed, so that a late Ctrl+C still finds it.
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

// Called on the dispatcher's thread, which must not be held up.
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

model::Status RunState::RunInteractive() {
  if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    return std::unexpected(os::LastError("SetConsoleCtrlHandler"));
  }
  if (auto started = program_.Start([] {}); !started) {
    return started;
  }
  if (WaitForSingleObject(stop_.get(), INFINITE) == WAIT_FAILED) {
    return std::unexpected(os::LastError("WaitForSingleObject"));
  }
  return program_.Stop();
}

void RunState::ServeOnThisThread(const wchar_t* serviceName) {
  const std::wstring wideName = serviceName != nullptr ? serviceName : text::ToWide(name_);
  status_ = RegisterServiceCtrlHandlerExW(wideName.c_str(), OnServiceControl, this);
  if (status_ == nullptr) {
    Abandon(os::LastError("RegisterServiceCtrlHandlerEx " + name_));
  }
  // No controls while starting: a stop now would race the start.
  Report(SERVICE_START_PENDING, 0, kStartWaitHintMs);
  if (auto started = program_.Start([] {}); !started) {
    ReportStopped(std::move(started), kStartFailedExitCode);
    return;
  }
  Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);
  if (WaitForSingleObject(stop_.get(), INFINITE) == WAIT_FAILED) {
    // It can wait no longer: stop rather than run on unstoppable.
    Keep(os::LastError("WaitForSingleObject"));
  }
  Report(SERVICE_STOP_PENDING, 0, kStopWaitHintMs);
  ReportStopped(program_.Stop(), kStopFailedExitCode);
}

// Pending states count their reports up from 1; the others carry 0, as the
// manager expects.
void RunState::Report(DWORD state, DWORD controlsAccepted, DWORD waitHintMs) {
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  checkPoint_ = pending ? checkPoint_ + 1 : 0;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = controlsAccepted;
  status.dwWin32ExitCode = NO_ERROR;
  status.dwCheckPoint = checkPoint_;
  status.dwWaitHint = pending ? waitHintMs : 0;
  if (!SetServiceStatus(status_, &status)) {
    Keep(os::LastError("SetServiceStatus"));
  }
}

// The last report. The result is kept first: the dispatcher may return, and
// the manager may end the process, as soon as it hears of it.
void RunState::ReportStopped(model::Status result, DWORD specificExitCode) {
  if (!result) {
    Keep(result.error());
  }
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_STOPPED;
  status.dwWin32ExitCode = result ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = result ? 0 : specificExitCode;
  if (!SetServiceStatus(status_, &status)) {
    Abandon(os::LastError("SetServiceStatus"));
  }
}

void RunState::Keep(const model::Error& error) {
  std::lock_guard lock(mutex_);
  if (result_) {
    result_ = std::unexpected(error);
  }
}

// Without the manager knowing that the service stopped, the dispatcher
// never returns and the run never ends: say why, and end the process.
void RunState::Abandon(const model::Error& error) {
  if (auto logger = EventLog(name_)) {
    (*logger)->Error(error.message);
  }
  ExitProcess(1);
}

class Win32Service final : public Service {
 public:
  Win32Service(Program& program, ServiceConfig config, const Win32System& system)
      : program_(program), config_(std::move(config)), system_(system) {}

  model::Result<Logger*> GetLogger() override {
    if (!system_.serviceRun) {
      return &ConsoleLogger();
    }
    return EventLog(config_.Name);
  }

  model::Status Run() override {
    if (current != nullptr) {
      return model::Fail("the service has already run in this process");
    }
    // Manual reset: every wait after the stop request sees it.
    os::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop) {
      return std::unexpected(os::LastError("CreateEvent"));
    }
    // Never destroyed: see `current`.
    current = new RunState(program_, config_.Name, std::move(stop));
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
};

}  // namespace

bool Interactive() {
  static const bool interactive = !SystemServiceRun();
  return interactive;
}

model::Result<std::unique_ptr<Service>> New(Program& program, const ServiceConfig& config,
                                            const Win32System& system) {
  if (config.Name.empty()) {
    return model::Fail("the service has no name");
  }
  return std::make_unique<Win32Service>(program, config, system);
}

model::Result<std::unique_ptr<Service>> New(Program& program, const ServiceConfig& config) {
  return New(program, config, {!Interactive(), StartServiceCtrlDispatcherW});
}

}  // namespace tavro::windows_service::wrapper

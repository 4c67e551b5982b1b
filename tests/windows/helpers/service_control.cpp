// What Wine's sc.exe cannot do, for the tests of the service programs under
// Wine's service manager: the accepted controls, the exit codes and process
// of a service, any control, and the configuration as the manager holds it.
//
//   service_control status NAME        state=RUNNING pid=… exit=… specific=… accepts=stop,shutdown
//                                      wait=… checkpoint=…
//   service_control control NAME CODE  sends control CODE (1 stop, 2 pause, 3 continue,
//                                      4 interrogate); "ok" or "error N: text"
//   service_control start NAME         StartService; "ok" or "error N: text"
//   service_control config NAME        binary, start type, account, display name,
//                                      description and failure actions, one per line
//   service_control starttype NAME auto|demand
//                                      ChangeServiceConfig's start type; "ok" or "error N: text"
//   service_control wait NAME STATE MS until the state (RUNNING, STOPPED…) or MS ms pass;
//                                      prints the status line either way, fails on a timeout
//   service_control exit NAME MS       waits up to MS ms for the service's process to end;
//                                      "exit=STATUS", or "running"
//   service_control stop NAME MS       sends the stop control and waits up to MS ms for
//                                      STOPPED and the end of the process: the status line,
//                                      " process=STATUS" (or "running") and " ms=ELAPSED"
//
// Output is UTF-8 on standard output; the exit status is 0 on success.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <shellapi.h>
#include <string>
#include <vector>

namespace {

std::string Utf8(const wchar_t* wide) {
  if (wide == nullptr || *wide == L'\0') {
    return {};
  }
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size - 1));
  return out;
}

void Print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int Fail(const std::string& what, DWORD code = GetLastError()) {
  Print("error " + std::to_string(code) + ": " + what);
  return 1;
}

struct ServiceHandleCloser {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

std::string Accepts(DWORD controls) {
  const std::pair<DWORD, const char*> names[] = {
      {SERVICE_ACCEPT_STOP, "stop"},
      {SERVICE_ACCEPT_PAUSE_CONTINUE, "pause_continue"},
      {SERVICE_ACCEPT_SHUTDOWN, "shutdown"},
      {SERVICE_ACCEPT_PARAMCHANGE, "paramchange"},
      {SERVICE_ACCEPT_NETBINDCHANGE, "netbindchange"},
      {SERVICE_ACCEPT_HARDWAREPROFILECHANGE, "hardwareprofilechange"},
      {SERVICE_ACCEPT_POWEREVENT, "powerevent"},
      {SERVICE_ACCEPT_SESSIONCHANGE, "sessionchange"},
      {SERVICE_ACCEPT_PRESHUTDOWN, "preshutdown"},
  };
  std::string out;
  for (const auto& [bit, name] : names) {
    if ((controls & bit) != 0) {
      out += (out.empty() ? "" : ",") + std::string(name);
      controls &= ~bit;
    }
  }
  if (controls != 0) {
    out += (out.empty() ? "" : ",") + std::to_string(controls);
  }
  return out.empty() ? "none" : out;
}

bool Query(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed) != FALSE;
}

std::string StatusLine(const SERVICE_STATUS_PROCESS& status) {
  return std::string("state=") + StateName(status.dwCurrentState) +
         " pid=" + std::to_string(status.dwProcessId) +
         " exit=" + std::to_string(status.dwWin32ExitCode) +
         " specific=" + std::to_string(status.dwServiceSpecificExitCode) +
         " accepts=" + Accepts(status.dwControlsAccepted) +
         " wait=" + std::to_string(status.dwWaitHint) +
         " checkpoint=" + std::to_string(status.dwCheckPoint);
}

DWORD StateByName(const std::string& name) {
  for (DWORD state = SERVICE_STOPPED; state <= SERVICE_PAUSED; ++state) {
    if (name == StateName(state)) {
      return state;
    }
  }
  return 0;
}

const char* StartTypeName(DWORD type) {
  switch (type) {
    case SERVICE_BOOT_START:
      return "boot";
    case SERVICE_SYSTEM_START:
      return "system";
    case SERVICE_AUTO_START:
      return "auto";
    case SERVICE_DEMAND_START:
      return "demand";
    case SERVICE_DISABLED:
      return "disabled";
    default:
      return "unknown";
  }
}

int Config(SC_HANDLE service) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, config, needed, &needed)) {
    return Fail("QueryServiceConfigW");
  }
  Print("binary=" + Utf8(config->lpBinaryPathName));
  Print(std::string("start=") + StartTypeName(config->dwStartType));
  Print("account=" + Utf8(config->lpServiceStartName));
  Print("display=" + Utf8(config->lpDisplayName));

  needed = 0;
  QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
  std::vector<BYTE> description(needed + sizeof(SERVICE_DESCRIPTIONW));
  if (QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, description.data(),
                           static_cast<DWORD>(description.size()), &needed)) {
    Print("description=" +
          Utf8(reinterpret_cast<SERVICE_DESCRIPTIONW*>(description.data())->lpDescription));
  } else {
    Print("description=error " + std::to_string(GetLastError()));
  }

  needed = 0;
  QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  std::vector<BYTE> failure(needed + sizeof(SERVICE_FAILURE_ACTIONSW));
  if (QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, failure.data(),
                           static_cast<DWORD>(failure.size()), &needed)) {
    const auto* actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(failure.data());
    std::string line = "failure=reset " + std::to_string(actions->dwResetPeriod);
    for (DWORD i = 0; i < actions->cActions; ++i) {
      line += " " + std::to_string(actions->lpsaActions[i].Type) + "/" +
              std::to_string(actions->lpsaActions[i].Delay);
    }
    Print(line);
  } else {
    Print("failure=error " + std::to_string(GetLastError()));
  }
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    args.push_back(Utf8(wide[i]));
  }
  if (args.size() < 3) {
    Print("usage: service_control status|control|start|config|starttype|wait NAME [...]");
    return 2;
  }
  const std::string& command = args[1];
  const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    return Fail("OpenSCManagerW");
  }
  const ServiceHandle service(OpenServiceW(manager.get(), wide[2], SERVICE_ALL_ACCESS));
  if (!service) {
    return Fail("OpenServiceW " + args[2]);
  }
  SERVICE_STATUS_PROCESS status{};
  if (command == "status") {
    if (!Query(service.get(), status)) {
      return Fail("QueryServiceStatusEx");
    }
    Print(StatusLine(status));
    return 0;
  }
  if (command == "control" && args.size() == 4) {
    SERVICE_STATUS answer{};
    if (!ControlService(service.get(), std::stoul(args[3]), &answer)) {
      return Fail("ControlService");
    }
    Print("ok");
    return 0;
  }
  if (command == "start") {
    if (!StartServiceW(service.get(), 0, nullptr)) {
      return Fail("StartServiceW");
    }
    Print("ok");
    return 0;
  }
  if (command == "config") {
    return Config(service.get());
  }
  if (command == "starttype" && args.size() == 4) {
    const DWORD type = args[3] == "auto" ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
    if (!ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, type, SERVICE_NO_CHANGE, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
      return Fail("ChangeServiceConfigW");
    }
    Print("ok");
    return 0;
  }
  if (command == "wait" && args.size() == 5) {
    const DWORD wanted = StateByName(args[3]);
    const ULONGLONG deadline = GetTickCount64() + std::stoull(args[4]);
    while (true) {
      if (!Query(service.get(), status)) {
        return Fail("QueryServiceStatusEx");
      }
      if (status.dwCurrentState == wanted || GetTickCount64() >= deadline) {
        break;
      }
      Sleep(50);
    }
    Print(StatusLine(status));
    return status.dwCurrentState == wanted ? 0 : 1;
  }
  if (command == "stop" && args.size() == 4) {
    if (!Query(service.get(), status)) {
      return Fail("QueryServiceStatusEx");
    }
    // Opened first: once stopped, the manager no longer names the process.
    HANDLE process =
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId);
    if (process == nullptr) {
      return Fail("OpenProcess " + std::to_string(status.dwProcessId));
    }
    const ULONGLONG start = GetTickCount64();
    const ULONGLONG deadline = start + std::stoull(args[3]);
    SERVICE_STATUS answer{};
    if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &answer)) {
      return Fail("ControlService");
    }
    while (Query(service.get(), status) && status.dwCurrentState != SERVICE_STOPPED &&
           GetTickCount64() < deadline) {
      Sleep(20);
    }
    const ULONGLONG now = GetTickCount64();
    const DWORD left = deadline > now ? static_cast<DWORD>(deadline - now) : 0;
    DWORD code = 0;
    const bool ended =
        WaitForSingleObject(process, left) == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code);
    CloseHandle(process);
    Print(StatusLine(status) + " process=" + (ended ? std::to_string(code) : "running") +
          " ms=" + std::to_string(GetTickCount64() - start));
    return status.dwCurrentState == SERVICE_STOPPED && ended ? 0 : 1;
  }
  if (command == "exit" && args.size() == 4) {
    // The manager holds the process it started, so it can be asked for
    // after it ended; Wine's manager keeps a service whose process ended as
    // running, with that process.
    if (!Query(service.get(), status)) {
      return Fail("QueryServiceStatusEx");
    }
    HANDLE process =
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId);
    if (process == nullptr) {
      return Fail("OpenProcess " + std::to_string(status.dwProcessId));
    }
    DWORD code = 0;
    const bool ended = WaitForSingleObject(process, std::stoul(args[3])) == WAIT_OBJECT_0;
    if (ended && !GetExitCodeProcess(process, &code)) {
      return Fail("GetExitCodeProcess");
    }
    CloseHandle(process);
    Print(ended ? "exit=" + std::to_string(code) : "running");
    return 0;
  }
  Print("unknown command " + command);
  return 2;
}

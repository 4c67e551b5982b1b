#include <windows.h>

#include <cwctype>
#include <shellapi.h>

#include "check/service_host_check.hpp"
#include "config/config.hpp"
#include "os/error.hpp"
#include "os/unique.hpp"
#include "text/windows.hpp"

namespace tavro::check {
namespace {

struct ServiceHandleTraits {
  using Handle = SC_HANDLE;
  static constexpr SC_HANDLE kEmpty = nullptr;
  static bool IsValid(SC_HANDLE handle) noexcept { return handle != nullptr; }
  static void Close(SC_HANDLE handle) noexcept { ::CloseServiceHandle(handle); }
};
using UniqueServiceHandle = os::UniqueResource<ServiceHandleTraits>;

// A binary path split as the service's process will split it. Windows runs
// an unquoted path with spaces ("C:\\Program Files\\x.exe -a") as the
// program it finds (Wine's installer writes such paths): the program ends at
// its ".exe", and only what follows is split into arguments.
std::vector<std::string> arguments(const wchar_t* commandLine) {
  std::vector<std::string> args;
  // CommandLineToArgvW takes an empty line for this program's own.
  if (commandLine == nullptr || *commandLine == L'\0') {
    return args;
  }
  std::wstring line(commandLine);
  if (line.front() != L'"') {
    std::wstring lower = line;
    for (wchar_t& c : lower) {
      c = static_cast<wchar_t>(::towlower(c));
    }
    for (std::size_t at = lower.find(L".exe"); at != std::wstring::npos;
         at = lower.find(L".exe", at + 1)) {
      const std::size_t end = at + 4;
      if (end == line.size() || line[end] == L' ' || line[end] == L'\t') {
        args.push_back(text::FromWide(std::wstring_view(line).substr(0, end)));
        line = L"program" + line.substr(end);
        break;
      }
    }
  }
  int count = 0;
  const text::LocalPointer<LPWSTR> wide(::CommandLineToArgvW(line.c_str(), &count));
  if (!wide) {
    return args;
  }
  for (int i = args.empty() ? 0 : 1; i < count; ++i) {
    args.push_back(text::FromWide(wide.get()[i]));
  }
  return args;
}

// Where a service starts: the system folder, which a relative path is taken from.
std::string systemFolder() {
  wchar_t folder[MAX_PATH + 1] = {};
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH + 1);
  return length == 0 || length > MAX_PATH ? "C:\\Windows\\System32"
                                          : text::FromWide(std::wstring_view(folder, length));
}

StartType startType(DWORD type) {
  switch (type) {
    case SERVICE_AUTO_START:
      return StartType::Automatic;
    case SERVICE_DEMAND_START:
      return StartType::Manual;
    case SERVICE_DISABLED:
      return StartType::Disabled;
    default:
      return StartType::Other;
  }
}

ServiceState serviceState(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return ServiceState::Stopped;
    case SERVICE_START_PENDING:
      return ServiceState::StartPending;
    case SERVICE_STOP_PENDING:
      return ServiceState::StopPending;
    case SERVICE_RUNNING:
      return ServiceState::Running;
    default:
      return ServiceState::Other;
  }
}

// Asks only for what any user may: the status and the configuration.
model::Result<WindowsService> query(const std::string& name) {
  UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    return std::unexpected(os::LastError("OpenSCManager"));
  }
  UniqueServiceHandle service(::OpenServiceW(manager.get(), text::ToWide(name).c_str(),
                                             SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  if (!service) {
    if (::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
      return WindowsService{};
    }
    return std::unexpected(os::LastError("OpenService " + name));
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<LPBYTE>(&status), sizeof status, &needed)) {
    return std::unexpected(os::LastError("QueryServiceStatusEx " + name));
  }
  if (!::QueryServiceConfigW(service.get(), nullptr, 0, &needed) &&
      ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return std::unexpected(os::LastError("QueryServiceConfig " + name));
  }
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!::QueryServiceConfigW(service.get(), config, needed, &needed)) {
    return std::unexpected(os::LastError("QueryServiceConfig " + name));
  }
  return WindowsService{
      .installed = true,
      .start = startType(config->dwStartType),
      .state = serviceState(status.dwCurrentState),
      .exitCode = status.dwWin32ExitCode,
      .serviceExitCode = status.dwServiceSpecificExitCode,
      .commandLine = arguments(config->lpBinaryPathName),
      .workingDirectory = systemFolder(),
  };
}

}  // namespace

Check ServiceHostCheck() {
  const ServiceControlManager manager{
      .query = query,
      .serverPort = [](const std::string& path) -> model::Result<int> {
        auto config = config::ReadConfig(path);
        if (!config) {
          return std::unexpected(config.error());
        }
        return config->Server.Port;
      },
  };
  return [manager](const Context& context) { return CheckWindowsService(context, manager); };
}

}  // namespace tavro::check

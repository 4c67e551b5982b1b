#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check/check.hpp"
#include "model/error.hpp"

// Whether the service that the program belongs to is installed, starts with
// the computer, runs, and reads the configuration file that the check read:
// systemd's units on Linux, the service control manager's services on
// Windows.
namespace tavro::check {

// One of our services, as the packages install it.
struct HostedService {
  std::string_view key;          // the .msi's SERVICE= value
  std::string_view unit;         // the systemd unit
  std::string_view windowsName;  // the Windows service's name
  std::string_view program;      // the service program
};

// The service that `program` is, or whose console twin it is.
const HostedService& ServiceOf(const Program& program);

// All three: they share one port, so only one of them is meant to run.
std::span<const HostedService> HostedServices();

// ---- systemd ----

// A unit as `systemctl show` tells it.
struct UnitState {
  std::string loadState;               // "loaded", "not-found", "masked", ...
  std::string unitFileState;           // "enabled", "disabled", ...
  std::string activeState;             // "active", "inactive", "failed", "activating", ...
  std::string subState;                // "running", "dead", "auto-restart", ...
  std::vector<std::string> execStart;  // the program and its arguments
  std::string workingDirectory;        // empty: the root folder

  bool operator==(const UnitState&) const = default;
};

// The properties of `systemctl show -p LoadState -p UnitFileState -p
// ActiveState -p SubState -p ExecStart -p WorkingDirectory`'s output.
UnitState ParseSystemctlShow(std::string_view text);

// What the check asks of systemd.
struct Systemd {
  // Whether systemd manages this system (as sd_booted() tells it).
  std::function<bool()> running;
  std::function<model::Result<UnitState>(const std::string& unit)> show;
};

Results CheckSystemdUnit(const Context& context, const Systemd& systemd);

// ---- the Windows service control manager ----

enum class StartType { Automatic, Manual, Disabled, Other };
enum class ServiceState { Stopped, StartPending, StopPending, Running, Other };

// A service as the service control manager tells it.
struct WindowsService {
  bool installed = false;
  StartType start = StartType::Other;
  ServiceState state = ServiceState::Other;
  std::uint32_t exitCode = 0;            // WIN32_EXIT_CODE
  std::uint32_t serviceExitCode = 0;     // SERVICE_EXIT_CODE
  std::vector<std::string> commandLine;  // its binary path split into arguments
  std::string workingDirectory;          // where a relative path is taken from
};

// What the check asks of the service control manager.
struct ServiceControlManager {
  std::function<model::Result<WindowsService>(const std::string& name)> query;
  // The port that the configuration file at `path` sets, after the defaults.
  std::function<model::Result<int>(const std::string& path)> serverPort;
};

Results CheckWindowsService(const Context& context, const ServiceControlManager& manager);

// The check over this system's own service manager: systemd on Linux, the
// service control manager on Windows.
Check ServiceHostCheck();

}  // namespace tavro::check

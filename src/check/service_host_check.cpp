#include "check/service_host_check.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <optional>

#include "config/config.hpp"
#include "version/version.hpp"

namespace tavro::check {
namespace {

constexpr std::string_view kId = "service_host";

// The WIN32_EXIT_CODE of a service that has not run since the boot
// (ERROR_SERVICE_NEVER_STARTED).
constexpr std::uint32_t kServiceNeverStarted = 1077;

// As the packages name them: packaging/systemd, packaging/windows.
constexpr std::array<HostedService, 3> kServices = {{
    {"card_reader", "tavro-card-reader.service", "Card reader extencion", "card_reader_service"},
    {"scanner", "tavro-scanner.service", "Barcode scanner extencion", "scanner_service"},
    {"mix", "tavro-mix.service", "Card reader & barcode scanner extencion", "mix_service"},
}};

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    out += (out.empty() ? "" : std::string(separator)) + item;
  }
  return out;
}

// The -confFilePath of a service's command line (program first), as given.
model::Result<std::string> confFileArgument(const std::vector<std::string>& commandLine) {
  if (commandLine.empty()) {
    return model::Fail("it has no command line");
  }
  const std::vector<std::string> args(commandLine.begin() + 1, commandLine.end());
  auto line = config::ParseCommandLine(args);
  if (!line) {
    return model::Fail("its command line is wrong: " + line.error().message);
  }
  return line->confFilePath;
}

// ---- systemd ----

// The arguments of an ExecStart "argv[]=" field: split at blanks; newer
// systemd quotes an argument that holds one.
std::vector<std::string> splitArguments(std::string_view text) {
  std::vector<std::string> args;
  std::string current;
  bool inArgument = false;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\' && i + 1 < text.size()) {
        current += text[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
    } else if (c == ' ') {
      if (inArgument) {
        args.push_back(std::move(current));
        current.clear();
        inArgument = false;
      }
    } else if (c == '"') {
      quoted = true;
      inArgument = true;
    } else {
      current += c;
      inArgument = true;
    }
  }
  if (inArgument) {
    args.push_back(std::move(current));
  }
  return args;
}

// The configuration file that a unit's program reads: relative paths are
// taken from its working folder.
model::Result<std::string> unitConfFile(const UnitState& unit) {
  auto argument = confFileArgument(unit.execStart);
  if (!argument) {
    return argument;
  }
  std::filesystem::path path(*argument);
  if (path.is_relative()) {
    path =
        std::filesystem::path(unit.workingDirectory.empty() ? "/" : unit.workingDirectory) / path;
  }
  return path.lexically_normal().string();
}

// ---- Windows ----

bool windowsAbsolute(std::string_view path) {
  return (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) ||
         path.starts_with("\\\\") || path.starts_with("//");
}

// A Windows path made absolute from `folder` and lexically normal, with
// backslashes; the check runs this code on Linux in the tests, so
// std::filesystem's rules of the build's system do not apply.
std::string windowsFullPath(std::string_view path, std::string_view folder) {
  std::string text(path);
  if (!windowsAbsolute(path)) {
    text = std::string(folder) + "\\" + text;
  }
  const bool unc = text.starts_with("\\\\") || text.starts_with("//");
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find_first_of("\\/", start), text.size());
    const std::string segment = text.substr(start, end - start);
    if (segment == "..") {
      if (segments.size() > 1) {
        segments.pop_back();
      }
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  return (unc ? "\\\\" : "") + joined(segments, "\\");
}

bool sameWindowsPath(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

model::Result<std::string> windowsConfFile(const WindowsService& service) {
  auto argument = confFileArgument(service.commandLine);
  if (!argument) {
    return argument;
  }
  return windowsFullPath(*argument, service.workingDirectory);
}

std::string inQuotes(std::string_view name) {
  return "\"" + std::string(name) + "\"";
}

std::string_view startText(StartType start) {
  switch (start) {
    case StartType::Automatic:
      return "set to start with Windows";
    case StartType::Manual:
      return "set to start by hand";
    case StartType::Disabled:
      return "disabled";
    case StartType::Other:
      break;
  }
  return "set to a start type for drivers";
}

std::string_view stateText(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped:
      return "stopped";
    case ServiceState::StartPending:
      return "starting";
    case ServiceState::StopPending:
      return "stopping";
    case ServiceState::Running:
      return "running";
    case ServiceState::Other:
      break;
  }
  return "paused";
}

std::string msi(const HostedService& service) {
  return "msiexec /i tavro-" + std::string(VERSION) +
         "-x64.msi SERVICE=" + std::string(service.key);
}

}  // namespace

const HostedService& ServiceOf(const Program& program) {
  if (program.cardReader && program.scanner) {
    return kServices[2];
  }
  return program.cardReader ? kServices[0] : kServices[1];
}

std::span<const HostedService> HostedServices() {
  return kServices;
}

UnitState ParseSystemctlShow(std::string_view text) {
  UnitState unit;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    const std::string_view name = line.substr(0, equals);
    std::string_view value = line.substr(equals + 1);
    if (name == "LoadState") {
      unit.loadState = value;
    } else if (name == "UnitFileState") {
      unit.unitFileState = value;
    } else if (name == "ActiveState") {
      unit.activeState = value;
    } else if (name == "SubState") {
      unit.subState = value;
    } else if (name == "WorkingDirectory") {
      // "-" lets a missing folder pass, "!" is for User='s home: the folder follows.
      while (value.starts_with('-') || value.starts_with('!')) {
        value.remove_prefix(1);
      }
      unit.workingDirectory = value;
    } else if (name == "ExecStart" && unit.execStart.empty()) {
      // "{ path=/usr/bin/x ; argv[]=/usr/bin/x -confFilePath /etc/tavro/conf.json ; ... }"
      constexpr std::string_view kArgv = "argv[]=";
      if (const std::size_t at = value.find(kArgv); at != std::string_view::npos) {
        value.remove_prefix(at + kArgv.size());
        unit.execStart = splitArguments(value.substr(0, value.find(" ; ")));
      }
    }
  }
  return unit;
}

Results CheckSystemdUnit(const Context& context, const Systemd& systemd) {
  if (!systemd.running()) {
    return {{std::string(kId), Status::Skipped,
             "systemd is not running: this system has no units to look at", ""}};
  }
  const HostedService& own = ServiceOf(context.program);
  const std::string unit(own.unit);
  std::optional<model::Result<UnitState>> mine;
  std::vector<std::string> enabled;  // every unit of ours that is enabled
  std::vector<std::string> othersEnabled;
  for (const HostedService& service : kServices) {
    auto state = systemd.show(std::string(service.unit));
    const bool isEnabled =
        state && state->loadState == "loaded" && state->unitFileState == "enabled";
    if (isEnabled) {
      enabled.emplace_back(service.unit);
      if (&service != &own) {
        othersEnabled.emplace_back(service.unit);
      }
    }
    if (&service == &own) {
      mine = std::move(state);
    }
  }
  if (!*mine) {
    return {{std::string(kId), Status::Warn,
             "cannot ask systemd about " + unit + ": " + mine->error().message,
             "Run systemctl status " + unit + " to see why."}};
  }
  const UnitState& state = **mine;
  const bool console = !context.program.service;
  const std::string activity = state.activeState + " (" + state.subState + ")";
  const auto result = [](Status status, std::string detail, std::string fix = "") {
    return Result{std::string(kId), status, std::move(detail), std::move(fix)};
  };
  Results results;
  if (state.loadState == "not-found") {
    if (console) {
      results.push_back(result(Status::Ok, unit + " is not installed (the package is not "
                                                  "installed): only this console program runs it"));
    } else {
      results.push_back(result(
          Status::Warn, unit + " is not installed: systemd cannot run this program as a service",
          "Install the package (sudo apt install ./tavro_" + std::string(VERSION) +
              "_amd64.deb) or the units (sudo cmake --install build), as the README's "
              "\"Installing and running as a service\" tells."));
    }
  } else if (state.loadState == "masked") {
    results.push_back(result(Status::Warn, unit + " is masked: it cannot be started",
                             "sudo systemctl unmask " + unit));
  } else if (state.loadState != "loaded") {
    results.push_back(
        result(Status::Fail, unit + " cannot be loaded (" + state.loadState + ")",
               "systemctl status " + unit +
                   " says why; correct the unit, then sudo systemctl daemon-reload."));
  } else if (state.unitFileState != "enabled") {
    std::string detail = unit + " is installed but not enabled (" + state.unitFileState +
                         "): it does not start with the computer";
    if (state.activeState == "active") {
      detail += ", though it runs now";
    }
    if (!othersEnabled.empty()) {
      detail += "; " + joined(othersEnabled, " and ") + " is the one enabled";
    }
    if (console && !othersEnabled.empty()) {
      results.push_back(result(Status::Ok, std::move(detail)));
    } else {
      results.push_back(result(
          Status::Warn, std::move(detail),
          othersEnabled.empty()
              ? "sudo systemctl enable --now " + unit
              : "If this program is the one the workstation needs: sudo systemctl disable --now " +
                    joined(othersEnabled, " ") + " && sudo systemctl enable --now " + unit));
    }
  } else if (state.activeState != "active") {
    results.push_back(result(Status::Fail, unit + " is enabled but not running: " + activity,
                             "See why with journalctl -u " + unit +
                                 " -n 50, correct it, then sudo systemctl restart " + unit + "."));
  } else {
    results.push_back(result(Status::Ok, unit + " is installed, enabled and " + activity));
  }

  if (state.loadState == "loaded" && state.activeState == "active") {
    const auto file = unitConfFile(state);
    if (!file) {
      results.push_back(
          result(Status::Warn,
                 "cannot tell which configuration file " + unit + " reads: " + file.error().message,
                 "systemctl cat " + unit + " shows its ExecStart line."));
    } else if (*file == context.confFilePath) {
      results.push_back(
          result(Status::Ok, unit + " runs with this configuration file, " + inQuotes(*file)));
    } else {
      results.push_back(result(
          Status::Warn,
          unit + " runs with the configuration file " + inQuotes(*file) + ", not with " +
              inQuotes(context.confFilePath) + ", which this check read",
          "Check the service's own: " + context.program.name + " -check -confFilePath " + *file));
    }
  }

  if (enabled.size() > 1) {
    // Keep this program's unit if it is among them, else the first.
    std::vector<std::string> others = enabled;
    std::erase(others, std::ranges::find(enabled, unit) != enabled.end() ? unit : enabled.front());
    results.push_back(result(
        Status::Warn,
        joined(enabled, " and ") +
            " are all enabled, but they listen on the same port and stop each other: which one "
            "runs after a boot is chance",
        "Keep one enabled, for example: sudo systemctl disable --now " + joined(others, " ")));
  }
  return results;
}

Results CheckWindowsService(const Context& context, const ServiceControlManager& manager) {
  const HostedService& own = ServiceOf(context.program);
  const std::string name(own.windowsName);
  const std::string shown = "the service " + inQuotes(name);
  std::optional<model::Result<WindowsService>> mine;
  std::vector<std::pair<const HostedService*, WindowsService>> automatic;
  std::vector<std::string> othersAutomatic;
  for (const HostedService& service : kServices) {
    auto state = manager.query(std::string(service.windowsName));
    if (state && state->installed && state->start == StartType::Automatic) {
      automatic.emplace_back(&service, *state);
      if (&service != &own) {
        othersAutomatic.push_back(inQuotes(service.windowsName));
      }
    }
    if (&service == &own) {
      mine = std::move(state);
    }
  }
  if (!*mine) {
    return {{std::string(kId), Status::Warn,
             "cannot ask the service control manager about " + inQuotes(name) + ": " +
                 mine->error().message,
             "Run sc.exe query " + inQuotes(name) + " to see why."}};
  }
  const WindowsService& state = **mine;
  const bool console = !context.program.service;
  const auto result = [](Status status, std::string detail, std::string fix = "") {
    return Result{std::string(kId), status, std::move(detail), std::move(fix)};
  };
  Results results;
  if (!state.installed) {
    if (console) {
      results.push_back(result(Status::Ok, shown + " is not installed (the installer was not "
                                                   "run): only this console program runs it"));
    } else {
      results.push_back(result(
          Status::Warn, shown + " is not installed: Windows cannot run this program as a service",
          "Install it: " + msi(own) + " (or sc.exe create, as the README tells)."));
    }
  } else if (state.start != StartType::Automatic) {
    std::string detail = shown + " is installed but " + std::string(startText(state.start)) +
                         ": it does not start with Windows";
    if (state.state == ServiceState::Running) {
      detail += ", though it runs now";
    }
    if (!othersAutomatic.empty()) {
      detail += "; " + joined(othersAutomatic, " and ") + " is the one that starts with Windows";
    }
    if (console && !othersAutomatic.empty()) {
      results.push_back(result(Status::Ok, std::move(detail)));
    } else {
      results.push_back(result(Status::Warn, std::move(detail),
                               othersAutomatic.empty()
                                   ? "As administrator: sc.exe config " + inQuotes(name) +
                                         " start= auto && sc.exe start " + inQuotes(name)
                                   : "If this program is the one the workstation needs: " +
                                         msi(own) + " (it sets the others to start by hand)"));
    }
  } else if (state.state != ServiceState::Running) {
    std::string detail =
        shown + " starts with Windows but is " + std::string(stateText(state.state));
    if (state.exitCode == kServiceNeverStarted) {
      detail += ": it has not been started since Windows started";
    } else if (state.exitCode != 0) {
      detail += " (WIN32_EXIT_CODE " + std::to_string(state.exitCode) + ", SERVICE_EXIT_CODE " +
                std::to_string(state.serviceExitCode) + ")";
    }
    results.push_back(result(
        Status::Fail, std::move(detail),
        "Event Viewer (Windows Logs, Application, source " + inQuotes(name) +
            ") says why, the README's \"States and exit codes\" what the codes mean; correct it, "
            "then sc.exe start " +
            inQuotes(name) + "."));
  } else {
    results.push_back(result(Status::Ok, shown + " is installed, starts with Windows and runs"));
  }

  if (state.installed && state.state == ServiceState::Running) {
    const auto file = windowsConfFile(state);
    if (!file) {
      results.push_back(result(Status::Warn,
                               "cannot tell which configuration file " + inQuotes(name) +
                                   " reads: " + file.error().message,
                               "sc.exe qc " + inQuotes(name) + " shows its command line."));
    } else if (sameWindowsPath(*file, windowsFullPath(context.confFilePath, ""))) {
      results.push_back(result(
          Status::Ok, inQuotes(name) + " runs with this configuration file, " + inQuotes(*file)));
    } else {
      results.push_back(result(Status::Warn,
                               inQuotes(name) + " runs with the configuration file " +
                                   inQuotes(*file) + ", not with " +
                                   inQuotes(context.confFilePath) + ", which this check read",
                               "Check the service's own: " + context.program.name +
                                   " -check -confFilePath \"" + *file + "\""));
    }
  }

  // Two that start with Windows on one port: the second fails to listen.
  std::map<int, std::vector<std::string>> byPort;
  for (const auto& [service, automaticState] : automatic) {
    const auto file = windowsConfFile(automaticState);
    if (!file) {
      continue;  // it fails at its start, before it listens
    }
    if (const auto port = manager.serverPort(*file)) {
      byPort[*port].push_back(inQuotes(service->windowsName));
    }
  }
  for (const auto& [port, names] : byPort) {
    if (names.size() > 1) {
      // Keep this program's service if it is among them, else the first.
      std::vector<std::string> commands;
      const std::string kept =
          std::ranges::find(names, inQuotes(name)) != names.end() ? inQuotes(name) : names.front();
      for (const std::string& other : names) {
        if (other != kept) {
          commands.push_back("sc.exe config " + other + " start= demand");
        }
      }
      results.push_back(
          result(Status::Fail,
                 joined(names, " and ") + " all start with Windows and listen on port " +
                     std::to_string(port) + ": only the first to start serves, the others fail",
                 "Let one start with Windows, for example, as administrator: " +
                     joined(commands, " && ")));
    }
  }
  return results;
}

}  // namespace tavro::check

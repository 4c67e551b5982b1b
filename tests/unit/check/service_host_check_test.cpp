#include "check/service_host_check.hpp"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/check/expect_line.hpp"

namespace tavro::check {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const Program kScannerConsole{"scanner_console", false, false, true};
const Program kScannerService{"scanner_service", true, false, true};
const Program kMixService{"mix_service", true, true, true};

TEST(ServiceOfTest, EachProgramBelongsToTheServiceOfItsDevices) {
  EXPECT_EQ(ServiceOf({"card_reader_console", false, true, false}).unit,
            "tavro-card-reader.service");
  EXPECT_EQ(ServiceOf({"card_reader_service", true, true, false}).windowsName,
            "Card reader extencion");
  EXPECT_EQ(ServiceOf(kScannerConsole).unit, "tavro-scanner.service");
  EXPECT_EQ(ServiceOf(kScannerService).windowsName, "Barcode scanner extencion");
  EXPECT_EQ(ServiceOf({"mix_console", false, true, true}).unit, "tavro-mix.service");
  EXPECT_EQ(ServiceOf(kMixService).windowsName, "Card reader & barcode scanner extencion");
  EXPECT_EQ(HostedServices().size(), 3u);
}

TEST(SystemctlShowTest, ReadsTheStatesTheProgramAndItsArguments) {
  struct Case {
    std::string text;
    UnitState unit;
  };
  const Case cases[] = {
      {"LoadState=loaded\nUnitFileState=enabled\nActiveState=active\nSubState=running\n"
       "ExecStart={ path=/usr/bin/mix_service ; argv[]=/usr/bin/mix_service -confFilePath "
       "/etc/tavro/conf.json ; ignore_errors=no ; start_time=[Mon 2026-01-05 10:00:00 UTC] ; "
       "stop_time=[n/a] ; pid=812 ; code=(null) ; status=0/0 }\nWorkingDirectory=/etc/tavro\n",
       {"loaded",
        "enabled",
        "active",
        "running",
        {"/usr/bin/mix_service", "-confFilePath", "/etc/tavro/conf.json"},
        "/etc/tavro"}},
      // Quoted arguments, a folder that may be missing, the first of two
      // ExecStart lines, in another order.
      {"WorkingDirectory=-/srv/tavro\nExecStart={ path=/usr/bin/x ; argv[]=/usr/bin/x "
       "-confFilePath \"/srv/a \\\"b\\\"/conf.json\" ; ignore_errors=no }\n"
       "ExecStart={ path=/usr/bin/y ; argv[]=/usr/bin/y ; ignore_errors=no }\n"
       "SubState=dead\nActiveState=inactive\nUnitFileState=disabled\nLoadState=loaded\n",
       {"loaded",
        "disabled",
        "inactive",
        "dead",
        {"/usr/bin/x", "-confFilePath", "/srv/a \"b\"/conf.json"},
        "/srv/tavro"}},
      // A unit that is not there.
      {"LoadState=not-found\nUnitFileState=\nActiveState=inactive\nSubState=dead\nExecStart=\n"
       "WorkingDirectory=\n",
       {"not-found", "", "inactive", "dead", {}, ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSystemctlShow(c.text), c.unit) << c.text;
  }
}

// What one line of the report must say.
struct Expect {
  Status status;
  std::string detail;  // what it must hold
  std::string fix;     // what it must hold; empty: the fix must be empty
};

void ExpectResults(const Results& results, const std::vector<Expect>& expected,
                   const std::string& name) {
  ASSERT_EQ(results.size(), expected.size()) << name;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Result& result = results[i];
    SCOPED_TRACE(name + ", line " + std::to_string(i) + ": " + result.detail + " -> " + result.fix);
    ExpectLine(result, "service_host", expected[i].status, expected[i].detail, expected[i].fix);
  }
}

// ---- systemd ----

UnitState Unit(std::string fileState, std::string active, std::string sub,
               std::vector<std::string> execStart = {"/usr/bin/x", "-confFilePath",
                                                     "/etc/tavro/conf.json"},
               std::string folder = "/etc/tavro") {
  return {"loaded",       std::move(fileState), std::move(active),
          std::move(sub), std::move(execStart), std::move(folder)};
}

const UnitState kNotFound{"not-found", "", "inactive", "dead", {}, ""};
const UnitState kDisabled = Unit("disabled", "inactive", "dead");
const UnitState kRunning = Unit("enabled", "active", "running");

TEST(SystemdUnitCheckTest, SaysWhetherTheUnitIsInstalledEnabledActiveAndReadsThisFile) {
  struct Case {
    std::string name;
    Program program;
    std::map<std::string, model::Result<UnitState>> units;  // missing: not found
    std::vector<Expect> expected;
  };
  const Case cases[] = {
      {"not installed: fine for a console program",
       kScannerConsole,
       {},
       {{Status::Ok, "tavro-scanner.service is not installed (the package is not installed)", ""}}},
      {"not installed: a service program needs it",
       kScannerService,
       {},
       {{Status::Warn, "tavro-scanner.service is not installed", "sudo apt install ./tavro_"}}},
      {"systemctl failed",
       kScannerService,
       {{"tavro-scanner.service", model::Fail("systemctl show ended with status 1: no bus")}},
       {{Status::Warn,
         "cannot ask systemd about tavro-scanner.service: systemctl show ended "
         "with status 1: no bus",
         "systemctl status tavro-scanner.service"}}},
      {"masked",
       kScannerService,
       {{"tavro-scanner.service", UnitState{"masked", "masked", "inactive", "dead", {}, ""}}},
       {{Status::Warn, "masked", "sudo systemctl unmask tavro-scanner.service"}}},
      {"a unit systemd cannot load",
       kScannerService,
       {{"tavro-scanner.service",
         UnitState{"bad-setting", "disabled", "inactive", "dead", {}, ""}}},
       {{Status::Fail, "tavro-scanner.service cannot be loaded (bad-setting)",
         "systemctl status tavro-scanner.service"}}},
      {"installed, not enabled",
       kScannerConsole,
       {{"tavro-scanner.service", kDisabled}},
       {{Status::Warn,
         "tavro-scanner.service is installed but not enabled (disabled): it does not start with "
         "the computer",
         "sudo systemctl enable --now tavro-scanner.service"}}},
      {"not enabled as another is: the clinic's choice, for a console program",
       kScannerConsole,
       {{"tavro-scanner.service", kDisabled}, {"tavro-mix.service", kRunning}},
       {{Status::Ok, "; tavro-mix.service is the one enabled", ""}}},
      {"not enabled as another is: a service program is told how to switch",
       kScannerService,
       {{"tavro-scanner.service", kDisabled}, {"tavro-mix.service", kRunning}},
       {{Status::Warn, "tavro-mix.service is the one enabled",
         "sudo systemctl disable --now tavro-mix.service && sudo systemctl enable --now "
         "tavro-scanner.service"}}},
      {"started by hand, not enabled",
       kScannerService,
       {{"tavro-scanner.service", Unit("disabled", "active", "running")}},
       {{Status::Warn,
         "not enabled (disabled): it does not start with the computer, though it "
         "runs now",
         "enable --now"},
        {Status::Ok, "runs with this configuration file", ""}}},
      {"enabled, failed",
       kMixService,
       {{"tavro-mix.service", Unit("enabled", "failed", "failed")}},
       {{Status::Fail, "tavro-mix.service is enabled but not running: failed (failed)",
         "journalctl -u tavro-mix.service"}}},
      {"enabled, starting again and again",
       kMixService,
       {{"tavro-mix.service", Unit("enabled", "activating", "auto-restart")}},
       {{Status::Fail, "not running: activating (auto-restart)", "journalctl -u tavro-mix"}}},
      {"all well",
       kMixService,
       {{"tavro-mix.service", kRunning}},
       {{Status::Ok, "tavro-mix.service is installed, enabled and active (running)", ""},
        {Status::Ok,
         "tavro-mix.service runs with this configuration file, \"/etc/tavro/conf.json\"", ""}}},
      {"a relative path from the working folder; the default file",
       kMixService,
       {{"tavro-mix.service", Unit("enabled", "active", "running", {"/usr/bin/mix_service"})}},
       {{Status::Ok, "enabled and active", ""},
        {Status::Ok, "runs with this configuration file", ""}}},
      {"another configuration file",
       kMixService,
       {{"tavro-mix.service",
         Unit("enabled", "active", "running",
              {"/usr/bin/mix_service", "--confFilePath=../srv/conf.json"}, "/etc/tavro")}},
       {{Status::Ok, "enabled and active", ""},
        {Status::Warn,
         "tavro-mix.service runs with the configuration file \"/etc/srv/conf.json\", not with "
         "\"/etc/tavro/conf.json\", which this check read",
         "mix_service -check -confFilePath /etc/srv/conf.json"}}},
      {"a command line the program refuses",
       kMixService,
       {{"tavro-mix.service",
         Unit("enabled", "active", "running", {"/usr/bin/mix_service", "-noSuchOption"})}},
       {{Status::Ok, "enabled and active", ""},
        {Status::Warn,
         "cannot tell which configuration file tavro-mix.service reads: its command "
         "line is wrong: flag provided but not defined: -noSuchOption",
         "systemctl cat tavro-mix.service"}}},
      {"two enabled: one stops the other",
       kMixService,
       {{"tavro-mix.service", kRunning},
        {"tavro-card-reader.service", kDisabled},
        {"tavro-scanner.service", Unit("enabled", "inactive", "dead")}},
       {{Status::Ok, "enabled and active", ""},
        {Status::Ok, "runs with this configuration file", ""},
        {Status::Warn, "tavro-scanner.service and tavro-mix.service are all enabled",
         "sudo systemctl disable --now tavro-scanner.service"}}},
  };
  for (const Case& c : cases) {
    const Systemd systemd{
        .running = [] { return true; },
        .show = [&c](const std::string& unit) -> model::Result<UnitState> {
          const auto found = c.units.find(unit);
          return found == c.units.end() ? kNotFound : found->second;
        },
    };
    const Context context{c.program, "/etc/tavro/conf.json", nullptr, 0};
    ExpectResults(CheckSystemdUnit(context, systemd), c.expected, c.name);
  }
}

TEST(SystemdUnitCheckTest, WithoutSystemdIsSkippedWithoutAsking) {
  std::vector<std::string> asked;
  const Systemd systemd{
      .running = [] { return false; },
      .show = [&asked](const std::string& unit) -> model::Result<UnitState> {
        asked.push_back(unit);
        return kRunning;
      },
  };
  const Context context{kMixService, "/etc/tavro/conf.json", nullptr, 0};
  ExpectResults(CheckSystemdUnit(context, systemd),
                {{Status::Skipped, "systemd is not running", ""}}, "no systemd");
  EXPECT_THAT(asked, ElementsAre());
}

// ---- the Windows service control manager ----

const std::string kMix = "Card reader & barcode scanner extencion";
const std::string kScanner = "Barcode scanner extencion";
const std::string kCardReader = "Card reader extencion";
const std::string kSystem32 = "C:\\Windows\\System32";
const std::string kConf = "C:\\ProgramData\\Tavro\\conf.json";

WindowsService Service(StartType start, ServiceState state,
                       std::vector<std::string> commandLine = {
                           "C:\\Program Files\\Tavro\\mix_service.exe", "-confFilePath", kConf}) {
  return {true, start, state, 0, 0, std::move(commandLine), kSystem32};
}

TEST(WindowsServiceCheckTest, SaysWhetherTheServiceIsInstalledStartsRunsAndReadsThisFile) {
  struct Case {
    std::string name;
    Program program;
    std::map<std::string, model::Result<WindowsService>> services;  // missing: not installed
    std::map<std::string, int> ports;                               // by configuration file
    std::vector<Expect> expected;
  };
  const WindowsService manual = Service(StartType::Manual, ServiceState::Stopped);
  const WindowsService running = Service(StartType::Automatic, ServiceState::Running);
  const Case cases[] = {
      {"not installed: fine for a console program",
       kScannerConsole,
       {},
       {},
       {{Status::Ok,
         "the service \"" + kScanner + "\" is not installed (the installer was not run)", ""}}},
      {"not installed: a service program needs it",
       kScannerService,
       {},
       {},
       {{Status::Warn, "is not installed: Windows cannot run this program as a service",
         "-x64.msi SERVICE=scanner"}}},
      {"the service manager cannot be asked",
       kScannerService,
       {{kScanner, model::Fail("OpenSCManager: Access is denied")}},
       {},
       {{Status::Warn,
         "cannot ask the service control manager about \"" + kScanner +
             "\": OpenSCManager: Access is denied",
         "sc.exe query \"" + kScanner + "\""}}},
      {"set to start by hand",
       kScannerService,
       {{kScanner, manual}},
       {},
       {{Status::Warn, "is installed but set to start by hand: it does not start with Windows",
         "sc.exe config \"" + kScanner + "\" start= auto && sc.exe start \"" + kScanner + "\""}}},
      {"disabled",
       kScannerService,
       {{kScanner, Service(StartType::Disabled, ServiceState::Stopped)}},
       {},
       {{Status::Warn, "is installed but disabled", "start= auto"}}},
      {"by hand as another starts with Windows: the clinic's choice, for a console program",
       kScannerConsole,
       {{kScanner, manual}, {kMix, running}},
       {},
       {{Status::Ok, "; \"" + kMix + "\" is the one that starts with Windows", ""}}},
      {"by hand as another starts with Windows: a service program is told how to switch",
       kScannerService,
       {{kScanner, manual}, {kMix, running}},
       {},
       {{Status::Warn, "\"" + kMix + "\" is the one that starts with Windows",
         "SERVICE=scanner (it sets the others to start by hand)"}}},
      {"starts with Windows but stopped on an error",
       kMixService,
       {{kMix, WindowsService{true, StartType::Automatic, ServiceState::Stopped, 1066, 3, {}, ""}}},
       {},
       {{Status::Fail,
         "the service \"" + kMix +
             "\" starts with Windows but is stopped (WIN32_EXIT_CODE 1066, SERVICE_EXIT_CODE 3)",
         "Event Viewer (Windows Logs, Application, source \"" + kMix + "\")"}}},
      {"starts with Windows but has not run since the boot",
       kMixService,
       {{kMix, WindowsService{true, StartType::Automatic, ServiceState::Stopped, 1077, 0, {}, ""}}},
       {},
       {{Status::Fail, "is stopped: it has not been started since Windows started",
         "sc.exe start"}}},
      {"all well, the path spelt otherwise",
       kMixService,
       {{kMix, Service(StartType::Automatic, ServiceState::Running,
                       {"C:\\Program Files\\Tavro\\mix_service.exe",
                        "-confFilePath=c:/programdata/tavro/./conf.json"})}},
       {},
       {{Status::Ok, "the service \"" + kMix + "\" is installed, starts with Windows and runs", ""},
        {Status::Ok, "\"" + kMix + "\" runs with this configuration file", ""}}},
      {"no -confFilePath: conf.json in the system folder, where a service starts",
       kMixService,
       {{kMix, Service(StartType::Automatic, ServiceState::Running,
                       {"C:\\Program Files\\Tavro\\mix_service.exe"})}},
       {},
       {{Status::Ok, "runs", ""},
        {Status::Warn,
         "runs with the configuration file \"C:\\Windows\\System32\\conf.json\", not with "
         "\"C:\\ProgramData\\Tavro\\conf.json\", which this check read",
         "mix_service -check -confFilePath \"C:\\Windows\\System32\\conf.json\""}}},
      {"two start with Windows on one port",
       kMixService,
       {{kMix, running},
        {kCardReader, Service(StartType::Automatic, ServiceState::Stopped,
                              {"C:\\Program Files\\Tavro\\card_reader_service.exe", "-confFilePath",
                               "D:\\tavro\\conf.json"})}},
       {{kConf, 5000}, {"D:\\tavro\\conf.json", 5000}},
       {{Status::Ok, "starts with Windows and runs", ""},
        {Status::Ok, "runs with this configuration file", ""},
        {Status::Fail,
         "\"" + kCardReader + "\" and \"" + kMix +
             "\" all start with Windows and listen on port 5000",
         "sc.exe config \"" + kCardReader + "\" start= demand"}}},
      {"two start with Windows, each on its own port",
       kMixService,
       {{kMix, running},
        {kCardReader,
         Service(StartType::Automatic, ServiceState::Running,
                 {"card_reader_service.exe", "-confFilePath", "D:\\tavro\\conf.json"})}},
       {{kConf, 5000}, {"D:\\tavro\\conf.json", 5001}},
       {{Status::Ok, "starts with Windows and runs", ""},
        {Status::Ok, "runs with this configuration file", ""}}},
  };
  for (const Case& c : cases) {
    const ServiceControlManager manager{
        .query = [&c](const std::string& name) -> model::Result<WindowsService> {
          const auto found = c.services.find(name);
          return found == c.services.end() ? WindowsService{} : found->second;
        },
        .serverPort = [&c](const std::string& path) -> model::Result<int> {
          const auto found = c.ports.find(path);
          if (found == c.ports.end()) {
            return model::Fail("no file " + path);
          }
          return found->second;
        },
    };
    const Context context{c.program, kConf, nullptr, 0};
    ExpectResults(CheckWindowsService(context, manager), c.expected, c.name);
  }
}

}  // namespace
}  // namespace tavro::check

// The three service programs under Wine's service manager: registered with
// sc.exe, started, asked to pause and to stop, and watched through the
// service_control helper, which reads what sc.exe does not show.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/matchers.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "windows/wine.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// How long Windows's service manager waits for a service to report that it
// runs before it gives up on it (error 1053), and then a little more.
constexpr auto kPastTheStartTimeout = 10500ms;

using testing::RunWine;
using testing::ServiceControl;
using testing::WindowsPath;

std::string Quoted(const fs::path& path) {
  return "\"" + WindowsPath(path) + "\"";
}

// A service registered with the prefix's service manager for one test, and
// stopped and deleted at its end.
class RegisteredService {
 public:
  RegisteredService(std::string name, const std::string& commandLine) : name_(std::move(name)) {
    const testing::WineRun created = RunWine({"sc", "create", name_, "binPath=", commandLine});
    EXPECT_EQ(created.status, 0) << created.out << created.err;
  }
  ~RegisteredService() {
    if (ServiceControl({"status", name_}).starts_with("state=RUNNING")) {
      ServiceControl({"stop", name_, "10000"});
    }
    RunWine({"sc", "delete", name_});
  }
  RegisteredService(const RegisteredService&) = delete;
  RegisteredService& operator=(const RegisteredService&) = delete;

  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

class WineServiceTest : public ::testing::Test {
 protected:
  // As wine_test: the fixture's prefix, no debug output, no Mono or Gecko.
  static void SetUpTestSuite() {
    setenv("WINEPREFIX", TAVRO_WINE_PREFIX, 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
  }

  // A scanner simulator behind COM<number>; its port.
  std::string AttachScanner(int number) {
    scanners_.push_back(std::make_unique<testing::ComPortScanner>(TAVRO_WINE_PREFIX, number, dir_));
    return scanners_.back()->Port();
  }

  // The command line of `program` with a conf.json of its own: its port and
  // the scanner's COM port, if any.
  std::string CommandLine(const std::string& program, std::uint16_t port,
                          const std::string& comPort) {
    const fs::path conf = dir_ / (program + ".json");
    std::ofstream(conf) << R"({"server": {"server_port": )" << port << "}"
                        << (comPort.empty()
                                ? std::string()
                                : R"(, "device": {"serial_port": ")" + comPort + R"("})")
                        << "}";
    return Quoted(fs::path(TAVRO_WINDOWS_BIN) / (program + ".exe")) + " -confFilePath " +
           Quoted(conf);
  }

  testing::TempDir dir_;
  std::vector<std::unique_ptr<testing::ComPortScanner>> scanners_;
};

// Each service program connects to the manager, reports that it runs, takes
// only stop and shutdown, outlives the manager's start timeout, and stops
// with exit code 0 when told, its process ending with status 0.
TEST_F(WineServiceTest, ServiceProgramsRunAndStopUnderTheServiceManager) {
  struct Case {
    std::string program;
    std::string comPort;
    std::string readers;  // the answer to /readers: exact, or a prefix
  };
  const Case cases[] = {
      {"scanner_service", AttachScanner(21),
       testing::Json200(R"([{"name":"scanner","card":true}])")},
      // Wine's own winscard.dll: the card reader answers with a PC/SC error.
      {"card_reader_service", "", "HTTP/1.1 500 Internal Server Error\r\n"},
      {"mix_service", AttachScanner(22), "HTTP/1.1 "},
  };
  struct Running {
    std::unique_ptr<RegisteredService> service;
    Clock::time_point started;
  };
  std::vector<Running> running;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::uint16_t port = testing::FreePort();
    // A name other than the program's own, as an administrator may choose.
    auto service = std::make_unique<RegisteredService>("TavroTest_" + c.program,
                                                       CommandLine(c.program, port, c.comPort));
    ASSERT_EQ(ServiceControl({"start", service->Name()}), "ok");
    const auto started = Clock::now();
    EXPECT_THAT(ServiceControl({"wait", service->Name(), "RUNNING", "10000"}),
                testing::FullyMatches("state=RUNNING pid=[1-9][0-9]* exit=0 specific=0 "
                                      "accepts=stop,shutdown wait=0"));
    ASSERT_TRUE(testing::WaitForPort(port, 10s));
    const std::string readers = testing::MaskDate(
        testing::Exchange(port, "GET /readers HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_THAT(readers, StartsWith(c.readers));
    if (c.readers.ends_with("]")) {
      EXPECT_EQ(readers, c.readers);
    }

    // Pause is not among the controls it takes; interrogate always is.
    EXPECT_EQ(ServiceControl({"control", service->Name(), "2"}), "error 1052: ControlService");
    EXPECT_EQ(ServiceControl({"control", service->Name(), "4"}), "ok");
    EXPECT_THAT(ServiceControl({"status", service->Name()}), StartsWith("state=RUNNING "));
    running.push_back({std::move(service), started});
  }

  for (const Running& r : running) {
    SCOPED_TRACE(r.service->Name());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(r.started + kPastTheStartTimeout - Clock::now(), Clock::duration::zero()));
    EXPECT_EQ(ServiceControl({"exit", r.service->Name(), std::to_string(left.count())}), "running");
    EXPECT_THAT(ServiceControl({"stop", r.service->Name(), "10000"}),
                testing::FullyMatches("state=STOPPED pid=[0-9]+ exit=0 specific=0 "
                                      "accepts=none wait=[0-9]+ process=0 ms=[0-9]+"));
  }
}

// A service whose configuration cannot be read ends at once with status 1;
// with no standard error and no log file yet, it leaves no entry of its own.
TEST_F(WineServiceTest, AServiceThatCannotReadItsConfigurationEndsWithStatusOne) {
  RegisteredService service("TavroTest_missing_conf",
                            Quoted(fs::path(TAVRO_WINDOWS_BIN) / "scanner_service.exe") +
                                " -confFilePath " + Quoted(dir_ / "missing-conf.json"));
  ASSERT_EQ(ServiceControl({"start", service.Name()}), "ok");
  EXPECT_EQ(ServiceControl({"exit", service.Name(), "10000"}), "exit=1");
}

// A process that takes a service run but finds no service manager behind it
// (Windows's 1063, staged by the probe's own dispatcher) says so on standard
// error as well as in the event log, and ends with status 1 without
// starting anything.
TEST_F(WineServiceTest, AServiceRunWithoutTheManagerFailsWithStatusOne) {
  const testing::WineRun run =
      RunWine({std::string(TAVRO_WINDOWS_HELPERS) + "/service_host_probe.exe"},
              {{"WINEDEBUG", "-all,err+eventlog"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("err:eventlog:ReportEventW L\"StartServiceCtrlDispatcher: "));
  EXPECT_THAT(run.err, ::testing::ContainsRegex("\nE: [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                                "StartServiceCtrlDispatcher: "));
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace tavro

// The three service programs under Wine's service manager: registered with
// sc.exe, started, asked to pause and to stop, and watched through the
// service_control helper, which reads what sc.exe does not show.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/matchers.hpp"
#include "support/poll.hpp"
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

// A Windows path as a JSON string's content.
std::string JsonPath(const fs::path& path) {
  std::string out;
  for (const char c : WindowsPath(path)) {
    out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  }
  return out;
}

// The prefix's log: the standard error of the service manager and of the
// programs it starts, their event-log entries among them.
fs::path PrefixLog() {
  return fs::path(std::string(TAVRO_WINE_PREFIX) + ".log");
}

std::size_t PrefixLogSize() {
  std::error_code ec;
  const auto size = fs::file_size(PrefixLog(), ec);
  return ec ? 0 : static_cast<std::size_t>(size);
}

// The strings of the event-log entries written to the prefix's log after its
// first `offset` bytes. Wine's ReportEventW writes each as
// `err:eventlog:ReportEventW L"..."`, quotes, backslashes and line ends
// escaped as in C, and cut after some 300 characters.
std::vector<std::string> EventLogEntries(std::size_t offset) {
  const std::string marker = "err:eventlog:ReportEventW L\"";
  const std::string log = testing::ReadFile(PrefixLog());
  std::vector<std::string> entries;
  for (std::size_t at = log.find(marker, std::min(offset, log.size())); at != std::string::npos;
       at = log.find(marker, at + 1)) {
    std::string entry;
    for (std::size_t i = at + marker.size(); i < log.size() && log[i] != '\n'; ++i) {
      if (log[i] == '\\' && i + 1 < log.size()) {
        const char escaped = log[++i];
        entry += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped == 'r' ? '\r' : escaped;
      } else if (log[i] == '"') {
        break;
      } else {
        entry += log[i];
      }
    }
    entries.push_back(entry);
  }
  return entries;
}

// Whether a process runs whose command line holds `text`: Wine gives its
// processes their Windows command line.
bool ProcessWith(const std::string& text) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    if (cmdline.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Another program listening on 127.0.0.1 for the life of the object.
class HeldPort {
 public:
  HeldPort() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// A configuration file that is a pipe: a program that reads it waits until
// Feed gives it its content, and so stays in its start-up.
class PipedFile {
 public:
  explicit PipedFile(fs::path path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << path_;
    // Held for reading and writing, so that neither this open nor the
    // program's waits for the other end.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << path_;
  }
  ~PipedFile() { Close(); }
  PipedFile(const PipedFile&) = delete;
  PipedFile& operator=(const PipedFile&) = delete;

  // Writes `content` and ends the file there.
  void Feed(const std::string& content) {
    EXPECT_EQ(::write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    Close();
  }

 private:
  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  fs::path path_;
  int fd_ = -1;
};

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
                                      "accepts=stop,shutdown wait=0 checkpoint=0"));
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
                                      "accepts=none wait=0 checkpoint=0 process=0 ms=[0-9]+"));
  }
}

// A service stays START_PENDING, said again with the next checkpoint, for
// as long as its program starts (here: waits for its configuration), takes
// a stop meanwhile, and reports RUNNING only once its port answers.
TEST_F(WineServiceTest, AServiceStartsUntilItServesAndTakesAStopMeanwhile) {
  for (const bool stopWhileStarting : {false, true}) {
    SCOPED_TRACE(stopWhileStarting ? "stopped while it starts" : "serves");
    const testing::TempDir dir;
    PipedFile conf(dir / "conf.json");
    RegisteredService service(
        std::string("TavroTest_slow_start_") + (stopWhileStarting ? "stopped" : "served"),
        Quoted(fs::path(TAVRO_WINDOWS_BIN) / "scanner_service.exe") + " -confFilePath " +
            Quoted(dir / "conf.json"));
    ASSERT_EQ(ServiceControl({"start", service.Name()}), "ok");
    const std::uint16_t port = testing::FreePort();
    // Said again at least twice, each time with a higher checkpoint.
    std::string status;
    int lastCheckpoint = 0;
    int rises = 0;
    ASSERT_TRUE(testing::PollUntil(
        [&] {
          status = ServiceControl({"status", service.Name()});
          const auto at = status.rfind(" checkpoint=");
          if (!status.starts_with("state=START_PENDING ") || at == std::string::npos) {
            return true;  // failed below
          }
          const int checkpoint = std::stoi(status.substr(at + 12));
          rises += checkpoint > lastCheckpoint && lastCheckpoint > 0 ? 1 : 0;
          lastCheckpoint = checkpoint;
          return rises >= 2;
        },
        20s, 100ms))
        << status;
    EXPECT_THAT(status, testing::FullyMatches("state=START_PENDING pid=[1-9][0-9]* exit=0 "
                                              "specific=0 accepts=stop,shutdown wait=3000 "
                                              "checkpoint=[0-9]+"));
    EXPECT_EQ(testing::HttpConnection::TryConnect(port), nullptr);
    if (stopWhileStarting) {
      EXPECT_THAT(ServiceControl({"stop", service.Name(), "10000"}),
                  testing::FullyMatches("state=STOPPED pid=[0-9]+ exit=0 specific=0 "
                                        "accepts=none wait=0 checkpoint=0 process=0 ms=[0-9]+"));
      continue;
    }
    conf.Feed(R"({"server": {"server_port": )" + std::to_string(port) + "}}");
    EXPECT_THAT(ServiceControl({"wait", service.Name(), "RUNNING", "10000"}),
                StartsWith("state=RUNNING "));
    // At once: it said RUNNING only once it listened.
    EXPECT_THAT(testing::GetAnswer(port, "/readers"), StartsWith("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_THAT(ServiceControl({"stop", service.Name(), "10000"}), StartsWith("state=STOPPED "));
  }
}

// A service that cannot serve stops with the exit code that names the cause
// and the reason in the event log, written before it said that it stopped;
// its process ends, and the service manager leaves it stopped. A bad command
// line too, which ends the program before it reads anything.
TEST_F(WineServiceTest, AStartThatFailsStopsWithTheExitCodeOfItsCause) {
  const HeldPort held;
  const std::string port = std::to_string(held.Port());
  struct Case {
    std::string what;
    std::string conf;  // empty: no file
    int code;
    std::string entry;  // the event-log entry, or its start when it ends with a blank
    std::string option = "-confFilePath";
  };
  const Case cases[] = {
      {"a port in use", R"({"server": {"server_port": )" + port + "}}", 5,
       "Web server run error: listen tcp 127.0.0.1:" + port + ": "},
      {"a bad value", R"({"server": {"server_port": "5000"}})", 3,
       R"(Config read error: field "server.server_port": expected an integer, found a string)"},
      {"no configuration file", "", 3,
       "Config read error: open " + WindowsPath(dir_ / "conf.json") +
           ": No such file or directory"},
      {"a log file in a missing folder",
       R"({"log": {"write_to_file": true, "log_file_path": ")" +
           JsonPath(dir_ / "missing" / "x.log") + R"("}})",
       4, "Error opening log file: open " + WindowsPath(dir_ / "missing" / "x.log") + ": "},
      {"a certificate that is not there",
       R"({"server": {"server_port": )" + std::to_string(testing::FreePort()) +
           R"(, "use_ssl": true, "cert_file_path": ")" + JsonPath(dir_ / "missing.pem") + R"("}})",
       6,
       "Web server run error: open " + WindowsPath(dir_ / "missing.pem") +
           ": No such file or directory"},
      {"an option that is not there", "{}", 7,
       "flag provided but not defined: -confFile\nUsage of ", "-confFile"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir_ / "conf.json");
    if (!c.conf.empty()) {
      testing::WriteFile(dir_ / "conf.json", c.conf);
    }
    const std::string commandLine = Quoted(fs::path(TAVRO_WINDOWS_BIN) / "scanner_service.exe") +
                                    " " + c.option + " " + Quoted(dir_ / "conf.json");
    RegisteredService service("TavroTest_failed_start_" + std::to_string(++number), commandLine);
    const std::size_t logged = PrefixLogSize();
    // Wine's manager answers once the service first reports, with the state
    // it finds then: a service that has already failed and stopped makes it
    // answer 1053 (Windows answers once the service's dispatcher has taken
    // the start). What the service reported is the same either way.
    EXPECT_THAT(ServiceControl({"start", service.Name()}),
                ::testing::AnyOf("ok", "error 1053: StartServiceW"));
    const std::string stopped = "state=STOPPED pid=0 exit=1066 specific=" + std::to_string(c.code) +
                                " accepts=none wait=0 checkpoint=0";
    EXPECT_EQ(ServiceControl({"wait", service.Name(), "STOPPED", "10000"}), stopped);
    const auto entries = EventLogEntries(logged);
    ASSERT_EQ(entries.size(), 1u) << testing::ReadFile(PrefixLog()).substr(logged);
    if (c.entry.ends_with(' ')) {
      EXPECT_THAT(entries[0], StartsWith(c.entry));
      EXPECT_GT(entries[0].size(), c.entry.size());
    } else {
      EXPECT_EQ(entries[0], c.entry);
    }
    // Gone of itself, and not started again.
    EXPECT_TRUE(testing::PollUntil([&] { return !ProcessWith(WindowsPath(dir_.path())); }, 10s));
    EXPECT_EQ(ServiceControl({"status", service.Name()}), stopped);
  }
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

// The Debian package under a real systemd: a small Debian 12 booted in a
// container (systemd-nspawn), the package installed there with dpkg, and
// each unit started, used through the container's own pcscd or a scanner on
// a pseudo-terminal, stopped, killed, started with a bad command line, and
// finally purged. Skips, saying why, where no container can be booted.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/pcscd.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/sample_cards.hpp"
#include "support/sample_scan.hpp"
#include "support/scanner_sim.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Where the host's folder with the package and the scanner simulator is
// seen inside the container.
const std::string kShared = "/opt/tavro-test";
// The scanner simulator runs as the service user, so that the service may
// open its terminal; the link to it lives where both can reach it.
const std::string kSimFolder = "/run/tavro-sim";
const std::string kScannerLink = kSimFolder + "/scanner.tty";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// The first process below `pid` (itself excluded) whose name is `name`.
std::optional<int> FindDescendant(int pid, const std::string& name) {
  std::vector<int> queue{pid};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const fs::path task = fs::path("/proc") / std::to_string(queue[i]) / "task";
    std::error_code error;
    for (const auto& thread : fs::directory_iterator(task, error)) {
      std::ifstream children(thread.path() / "children");
      for (int child; children >> child;) {
        std::ifstream comm(fs::path("/proc") / std::to_string(child) / "comm");
        std::string childName;
        std::getline(comm, childName);
        if (childName == name) {
          return child;
        }
        queue.push_back(child);
      }
    }
  }
  return std::nullopt;
}

// A Debian booted with systemd as process 1 in a container of its own, with
// a throw-away layer over `root` (which stays as it was) and no network but
// its own loopback. Commands enter it with nsenter: without systemd on the
// host, machinectl cannot.
class Container {
 public:
  // Boots and waits until the boot has finished; the error says why not.
  static model::Result<std::unique_ptr<Container>> Boot(const fs::path& root,
                                                        const fs::path& shared) {
    auto container = std::unique_ptr<Container>(new Container());
    const std::string nspawn = testing::FindProgram("systemd-nspawn");
    container->nspawn_ = std::make_unique<testing::Process>(
        std::vector<std::string>{
            nspawn, "--quiet", "--register=no", "--keep-unit", "--private-network",
            "--volatile=overlay", "--machine=tavro-units-" + std::to_string(::getpid()),
            "--bind-ro=" + shared.string() + ":" + kShared, "-D", root.string(), "--boot"},
        fs::current_path());
    testing::Process& process = *container->nspawn_;
    const bool found = testing::PollUntil(
        [&] {
          if (!process.Running()) {
            return true;
          }
          if (auto init = FindDescendant(process.Pid(), "systemd")) {
            container->init_ = *init;
          }
          return container->init_ > 0;
        },
        60s, 100ms);
    if (!found || container->init_ <= 0) {
      return model::Fail("systemd-nspawn did not start systemd: " + process.Stdout() +
                         process.Stderr());
    }
    // Waits for the boot's end, then says how it went. Until systemd has
    // set up its own socket, systemctl cannot ask it; until it has made
    // /run/systemd/system, systemctl takes the container for one without
    // systemd and says "offline" at once.
    Outcome state;
    testing::PollUntil(
        [&] {
          state = container->Run({"systemctl", "is-system-running", "--wait"}, 120s);
          const std::string said = Trim(state.out);
          return !said.empty() && said != "offline";
        },
        60s, 200ms);
    if (Trim(state.out) != "running") {
      return model::Fail("the container's boot ended \"" + Trim(state.out) + "\" (" +
                         Trim(state.err) + "); failed units:\n" +
                         container->Run({"systemctl", "--failed", "--no-legend"}).out +
                         "console:\n" + process.Stdout() + process.Stderr());
    }
    return container;
  }

  ~Container() {
    // nspawn asks the container's systemd to power off on SIGTERM.
    nspawn_->Signal(SIGTERM);
    nspawn_->Wait(60s);
  }

  struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
  };

  // The command line that runs `argv` inside, as root, or as the user and
  // group `ids` when given.
  std::vector<std::string> Enter(const std::vector<std::string>& argv,
                                 std::optional<std::pair<int, int>> ids = std::nullopt) const {
    std::vector<std::string> command = {testing::FindProgram("nsenter"),
                                        "-t",
                                        std::to_string(init_),
                                        "-m",
                                        "-u",
                                        "-i",
                                        "-n",
                                        "-p",
                                        "-r",
                                        "-w"};
    if (ids) {
      command.insert(command.end(),
                     {"-S", std::to_string(ids->first), "-G", std::to_string(ids->second)});
    }
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
  }

  // The command line that runs a host program in the container's network only.
  std::vector<std::string> EnterNetwork(const std::vector<std::string>& argv) const {
    std::vector<std::string> command = {testing::FindProgram("nsenter"), "-t",
                                        std::to_string(init_), "-n"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
  }

  Outcome Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 60s) const {
    testing::Process process(Enter(argv), fs::current_path());
    process.CloseStdin();
    const auto exit = process.Wait(timeout);
    return {exit.timedOut ? -1 : exit.status, process.Stdout(), process.Stderr()};
  }

  // A shell script that must succeed; its standard output.
  std::string Sh(const std::string& script) const {
    const Outcome outcome = Run({"sh", "-ec", script});
    EXPECT_EQ(outcome.status, 0) << script << "\n" << outcome.out << outcome.err;
    return outcome.out;
  }

  // A unit's properties, as `systemctl show` gives them.
  std::string Show(const std::string& unit, const std::string& property) const {
    return Trim(Run({"systemctl", "show", "--value", "-p", property, unit}).out);
  }

  // A body served on the container's loopback, or curl's complaint.
  std::string Get(const std::string& path) const {
    const Outcome outcome =
        Run({"curl", "-sS", "--max-time", "5", "http://localhost:5000" + path}, 10s);
    return outcome.status == 0 ? outcome.out : "curl: " + outcome.err;
  }

  // The journal's place now, for reading what comes after it.
  std::string Cursor() const {
    const std::string out = Run({"journalctl", "-n", "0", "--show-cursor", "--no-pager"}).out;
    const auto at = out.find("-- cursor: ");
    return at == std::string::npos ? std::string() : Trim(out.substr(at + 11));
  }

  struct Entry {
    std::string unit;   // the unit of the process that logged it
    std::string about;  // the unit that systemd's own entry is about
    int priority = 6;
    std::string message;
  };

  // The journal's entries since `cursor`. They are picked here, not by
  // journalctl's matches: with a match, --after-cursor passes over the first
  // entry that matches, taking it for the cursor's own.
  std::vector<Entry> Journal(const std::string& cursor) const {
    Run({"journalctl", "--sync"});
    std::vector<Entry> entries;
    for (const std::string& line :
         Lines(Run({"journalctl", "--no-pager", "-o", "json", "--after-cursor=" + cursor}).out)) {
      boost::system::error_code error;
      const boost::json::value value = boost::json::parse(line, error);
      if (error || !value.is_object()) {
        ADD_FAILURE() << "journalctl wrote " << line;
        continue;
      }
      const auto field = [&](const char* name) {
        const auto* found = value.as_object().if_contains(name);
        return found != nullptr && found->is_string() ? std::string(found->as_string())
                                                      : std::string();
      };
      Entry entry{field("_SYSTEMD_UNIT"), field("UNIT"), 6, field("MESSAGE")};
      if (const std::string priority = field("PRIORITY"); !priority.empty()) {
        entry.priority = std::stoi(priority);
      }
      entries.push_back(std::move(entry));
    }
    return entries;
  }

  // What the program of `unit` wrote since `cursor`.
  std::vector<std::string> ProgramLines(const std::string& cursor, const std::string& unit) const {
    std::vector<std::string> lines;
    for (const Entry& entry : Journal(cursor)) {
      if (entry.unit == unit) {
        lines.push_back(entry.message);
      }
    }
    return lines;
  }

  // systemd's warnings and errors about `unit` since `cursor`.
  std::vector<std::string> Warnings(const std::string& cursor, const std::string& unit) const {
    std::vector<std::string> lines;
    for (const Entry& entry : Journal(cursor)) {
      if (entry.about == unit && entry.priority <= 4) {
        lines.push_back(entry.message);
      }
    }
    return lines;
  }

 private:
  Container() = default;

  std::unique_ptr<testing::Process> nspawn_;
  int init_ = -1;
};

// What the programs write to the journal when all goes well: their start-up
// lines. Anything else there is unexpected.
const std::vector<std::regex>& StartUpLines() {
  static const std::vector<std::regex> lines = {
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Application: Tavro client extension\. )"
                 R"(Version: "[^"]+")"),
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Config:)"),
      std::regex("Server config: port - 5000, .*"),
      std::regex("Device config: serial port - .*"),
      std::regex("Log config: write to file - .*"),
  };
  return lines;
}

std::vector<std::string> Unexpected(const std::vector<std::string>& lines) {
  std::vector<std::string> unexpected;
  for (const std::string& line : lines) {
    if (std::ranges::none_of(StartUpLines(),
                             [&](const std::regex& re) { return std::regex_match(line, re); })) {
      unexpected.push_back(line);
    }
  }
  return unexpected;
}

// Where the container's root is kept: as tools/windows/openssl.sh keeps its
// build, and ./test.sh makes the root.
fs::path CacheDir() {
  if (const char* dir = std::getenv("TAVRO_CACHE_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  const char* home = std::getenv("HOME");
  return (home != nullptr ? fs::path(home) : fs::temp_directory_path()) / ".cache" / "tavro";
}

class SystemdUnitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root, to boot a container";
      return;
    }
    for (const char* program : {"systemd-nspawn", "debootstrap", "nsenter"}) {
      if (testing::FindProgram(program).empty()) {
        skip_ = std::string(program) +
                " is not installed (Debian packages systemd-container, debootstrap, util-linux)";
        return;
      }
    }
    shared_ = std::make_unique<testing::TempDir>();
    // The container's users read it, the service user among them.
    fs::permissions(shared_->path(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
    fs::copy_file(TAVRO_SCANNER_SIM_PATH, shared_->path() / "scanner_sim");

    testing::Process cpack(
        {TAVRO_CPACK, "--config", TAVRO_CPACK_CONFIG, "-B", shared_->path().string()},
        shared_->path());
    const auto packed = cpack.Wait(10min);
    for (const auto& file : fs::directory_iterator(shared_->path())) {
      if (packed.status == 0 && file.path().extension() == ".deb") {
        package_ = kShared + "/" + file.path().filename().string();
      }
    }
    if (package_.empty()) {
      setUpError_ = "cpack ended with status " + std::to_string(packed.status) + ":\n" +
                    cpack.Stdout() + cpack.Stderr();
      return;
    }

    // The root is made once per machine and kept outside the checkout;
    // ./test.sh makes it before the tests, in a step of its own, so this
    // finds it made. Otherwise debootstrap takes a minute or more; a root
    // that cannot be made is a failure, never a skip, which would hide the
    // units' tests on exactly the machines that lack it.
    testing::Process maker({TAVRO_CONTAINER_ROOT, CacheDir().string()}, fs::current_path());
    const auto made = maker.Wait(15min);
    if (made.status != 0) {
      setUpError_ = "cannot make the container's root with " + std::string(TAVRO_CONTAINER_ROOT) +
                    (made.timedOut ? " (still at work after 15 minutes)"
                                   : " (status " + std::to_string(made.status) + ")") +
                    ":\n" + maker.Stderr();
      return;
    }
    auto booted = Container::Boot(Trim(maker.Stdout()), shared_->path());
    if (!booted) {
      setUpError_ = "cannot boot the container: " + booted.error().message;
      return;
    }
    container_ = std::move(*booted);

    // What is there before the package comes, to compare with what a purge
    // leaves.
    filesBefore_ = Files();
    const auto installed = container_->Run({"dpkg", "-i", package_}, 120s);
    if (installed.status != 0) {
      setUpError_ = "dpkg -i " + package_ + ":\n" + installed.out + installed.err;
      return;
    }
    const auto ids = container_->Run({"sh", "-c", "echo $(id -u tavro) $(id -g tavro)"});
    std::istringstream(ids.out) >> tavro_.first >> tavro_.second;
  }

  static void TearDownTestSuite() {
    container_.reset();
    shared_.reset();
  }

  void SetUp() override {
    if (!skip_.empty()) {
      GTEST_SKIP() << skip_;
    }
    ASSERT_THAT(setUpError_, IsEmpty());
    ASSERT_GT(tavro_.first, 0) << "dpkg -i made no user tavro";
    cursor_ = container_->Cursor();
    ASSERT_FALSE(cursor_.empty());
  }

  // Every path on the container's root file system, but for those that
  // change with any use (the journal, the package manager's and systemd's
  // own records).
  static std::set<std::string> Files() {
    const std::string out = container_->Sh(
        "find / -xdev \\( -path /var/log/journal -o -path /var/lib/dpkg -o "
        "-path /var/lib/apt -o -path /var/cache -o -path /var/lib/systemd -o "
        "-path /var/log/apt -o -path /var/log/dpkg.log \\) -prune -o -print");
    std::set<std::string> files;
    for (std::string& line : Lines(out)) {
      files.insert(std::move(line));
    }
    return files;
  }

  // conf.json, as clinic IT edits it: the scanner's device and the log.
  static void Configure(bool logToFile) {
    container_->Sh("sed -i -e 's|\"serial_port\": \"[^\"]*\"|\"serial_port\": \"" + kScannerLink +
                   "\"|' -e 's|\"write_to_file\": [a-z]*|\"write_to_file\": " +
                   (logToFile ? "true" : "false") + "|' /etc/tavro/conf.json");
  }

  // A scanner on a pseudo-terminal. The units allow serial ports only; a
  // drop-in of the test's adds pseudo-terminals.
  std::unique_ptr<testing::ScannerSim> PlugScanner(const std::string& unit) {
    container_->Sh("mkdir -p " + kSimFolder + " && chown tavro:tavro " + kSimFolder +
                   " && mkdir -p /run/systemd/system/" + unit +
                   ".d && printf '[Service]\\nDeviceAllow=char-pts rw\\n' > "
                   "/run/systemd/system/" +
                   unit + ".d/test-pts.conf && systemctl daemon-reload");
    auto sim = std::make_unique<testing::ScannerSim>(
        container_->Enter({kShared + "/scanner_sim", "--link", kScannerLink}, tavro_),
        fs::current_path());
    EXPECT_TRUE(sim->Ready()) << sim->Ready().error().message;
    return sim;
  }

  // The service_host lines of `command`'s -checkJson report, run as the
  // service user, as "status: detail".
  std::vector<std::string> ServiceHostLines(const std::vector<std::string>& command) {
    testing::Process check(container_->Enter(command, tavro_), fs::current_path());
    check.CloseStdin();
    check.Wait(30s);
    boost::system::error_code error;
    const boost::json::value report = boost::json::parse(check.Stdout(), error);
    std::vector<std::string> lines;
    if (error || !report.is_object()) {
      ADD_FAILURE() << "not a JSON report: " << check.Stdout() << check.Stderr();
      return lines;
    }
    for (const boost::json::value& line : report.at("checks").as_array()) {
      if (line.at("id") == "service_host") {
        lines.push_back(std::string(line.at("status").as_string()) + ": " +
                        std::string(line.at("detail").as_string()));
      }
    }
    return lines;
  }

  std::unique_ptr<testing::VirtualCardTool> CardTool() {
    return std::make_unique<testing::VirtualCardTool>(
        container_->EnterNetwork({TAVRO_VIRTUAL_CARD_PATH}));
  }

  // Starts `unit` and checks that systemd had its readiness (Type=notify:
  // "active" only once the program said READY=1) and that it serves.
  void Start(const std::string& unit) {
    const auto started = container_->Run({"systemctl", "start", unit});
    ASSERT_EQ(started.status, 0)
        << started.err << container_->Run({"journalctl", "-u", unit, "--no-pager", "-n", "30"}).out;
    EXPECT_EQ(container_->Show(unit, "ActiveState"), "active");
    EXPECT_EQ(container_->Show(unit, "SubState"), "running");
    EXPECT_EQ(container_->Show(unit, "StatusErrno"), "0");
    EXPECT_THAT(container_->Get("/readers"), HasSubstr("[{\"name\":"));
  }

  // Stops `unit` and checks that it ended by itself with status 0 (a
  // process ended by SIGTERM would show 15).
  void Stop(const std::string& unit) {
    const auto stopped = container_->Run({"systemctl", "stop", unit});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(container_->Show(unit, "ActiveState"), "inactive");
    EXPECT_EQ(container_->Show(unit, "Result"), "success");
    EXPECT_EQ(container_->Show(unit, "ExecMainStatus"), "0");
  }

  // The unit's journal since the test began holds the program's start-up
  // lines and nothing else, and no warning of systemd's about it.
  void ExpectAQuietJournal(const std::string& unit, int starts) {
    const auto program = container_->ProgramLines(cursor_, unit);
    EXPECT_THAT(Unexpected(program), IsEmpty());
    const auto applicationLines = std::ranges::count_if(program, [](const std::string& line) {
      return line.find("Application: Tavro client extension") != std::string::npos;
    });
    EXPECT_EQ(applicationLines, starts);
    EXPECT_THAT(container_->Warnings(cursor_, unit), IsEmpty());
  }

  // Reads the card in reader 0 through the container's pcscd.
  void ExpectACardRead(testing::VirtualCardTool& card) {
    ASSERT_TRUE(card.Insert(0, TAVRO_CARD_DIR "/mhi_ivanova.card"))
        << card.Stderr() << container_->Run({"journalctl", "-u", "pcscd", "--no-pager"}).out;
    std::string data;
    EXPECT_TRUE(testing::PollUntil(
        [&] {
          data = container_->Get("/data");
          return data == testing::kIvanovaJson;
        },
        15s, 200ms))
        << data;
    EXPECT_TRUE(card.Remove(0));
  }

  void ExpectAScanRead(testing::ScannerSim& sim) {
    std::string data;
    const auto scanned = sim.ScanUntil(testing::kIvanovScan, [&] {
      data = container_->Get("/data");
      return data == testing::kIvanovScanJson;
    });
    EXPECT_TRUE(scanned.has_value()) << (scanned ? "" : scanned.error().message) << data;
  }

  static inline std::string skip_;
  static inline std::string setUpError_;
  static inline std::unique_ptr<testing::TempDir> shared_;
  static inline std::unique_ptr<Container> container_;
  static inline std::string package_;
  static inline std::set<std::string> filesBefore_;
  static inline std::pair<int, int> tavro_{-1, -1};
  std::string cursor_;
};

TEST_F(SystemdUnitsTest, TheCardReaderUnitReadsACardThroughPcscdUnderItsSandbox) {
  Configure(false);
  auto card = CardTool();
  Start("tavro-card-reader.service");
  EXPECT_EQ(
      container_->Get("/readers"),
      R"([{"name":"Virtual PCD 00 00","card":false},{"name":"Virtual PCD 00 01","card":false}])");
  ExpectACardRead(*card);
  Stop("tavro-card-reader.service");
  ExpectAQuietJournal("tavro-card-reader.service", 1);
}

TEST_F(SystemdUnitsTest, TheScannerUnitReadsAScanAndOpensItsPortAgainAfterARestart) {
  Configure(false);
  auto sim = PlugScanner("tavro-scanner.service");
  // Twice with the scanner left plugged in: the second start must be able
  // to open the port that the first held.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("start " + std::to_string(round + 1));
    Start("tavro-scanner.service");
    EXPECT_EQ(container_->Get("/readers"), R"([{"name":"scanner","card":true}])");
    ExpectAScanRead(*sim);
    Stop("tavro-scanner.service");
  }
  ExpectAQuietJournal("tavro-scanner.service", 2);
}

TEST_F(SystemdUnitsTest, TheMixUnitReadsBothAndLogsToItsLogsDirectory) {
  Configure(true);
  auto sim = PlugScanner("tavro-mix.service");
  auto card = CardTool();
  Start("tavro-mix.service");
  ExpectAScanRead(*sim);
  ExpectACardRead(*card);
  Stop("tavro-mix.service");
  // The log file is the service user's alone (LogsDirectoryMode=, UMask=).
  EXPECT_EQ(Trim(container_->Sh("stat -c '%U %a' /var/log/tavro /var/log/tavro/extension.log")),
            "tavro 700\ntavro 600");
  EXPECT_THAT(container_->Sh("cat /var/log/tavro/extension.log"),
              HasSubstr("Application: Tavro client extension."));
  // With the log in its file, the journal holds nothing of the program's.
  EXPECT_THAT(container_->ProgramLines(cursor_, "tavro-mix.service"), IsEmpty());
  EXPECT_THAT(container_->Warnings(cursor_, "tavro-mix.service"), IsEmpty());
  Configure(false);
}

TEST_F(SystemdUnitsTest, AKilledServiceIsStartedAgain) {
  const std::string unit = "tavro-card-reader.service";
  Start(unit);
  const std::string first = container_->Show(unit, "MainPID");
  container_->Sh("systemctl kill --kill-whom=main --signal=KILL " + unit);
  // RestartSec=5s, then the program's start.
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        return container_->Show(unit, "ActiveState") == "active" &&
               container_->Show(unit, "MainPID") != first;
      },
      30s, 200ms))
      << container_->Show(unit, "ActiveState");
  EXPECT_EQ(container_->Show(unit, "NRestarts"), "1");
  EXPECT_THAT(container_->Get("/readers"), HasSubstr("Virtual PCD 00 00"));
  Stop(unit);
  // Only the kill is systemd's news; the program started twice, quietly.
  EXPECT_THAT(container_->Warnings(cursor_, unit),
              ::testing::ElementsAre(HasSubstr("Main process exited, code=killed, status=9/KILL"),
                                     HasSubstr("Failed with result 'signal'")));
  EXPECT_THAT(Unexpected(container_->ProgramLines(cursor_, unit)), IsEmpty());
}

TEST_F(SystemdUnitsTest, ABadCommandLineIsNotStartedAgain) {
  const std::string unit = "tavro-card-reader.service";
  container_->Sh("mkdir -p /run/systemd/system/" + unit +
                 ".d && printf '[Service]\\nExecStart=\\nExecStart=/usr/bin/card_reader_service "
                 "-noSuchOption\\n' > /run/systemd/system/" +
                 unit + ".d/test-bad.conf && systemctl daemon-reload");
  const auto started = container_->Run({"systemctl", "start", unit});
  EXPECT_NE(started.status, 0);
  // Failed for good: a restart to come would show as "activating".
  EXPECT_EQ(container_->Show(unit, "ActiveState"), "failed");
  EXPECT_EQ(container_->Show(unit, "Result"), "exit-code");
  EXPECT_EQ(container_->Show(unit, "ExecMainStatus"), "2");
  EXPECT_EQ(container_->Show(unit, "NRestarts"), "0");
  container_->Sh("rm -r /run/systemd/system/" + unit + ".d && systemctl daemon-reload && " +
                 "systemctl reset-failed " + unit);
  // The program says what was wrong.
  EXPECT_THAT(container_->ProgramLines(cursor_, unit),
              ::testing::Contains(HasSubstr("-noSuchOption")));
}

// Last: it takes the package away.
TEST_F(SystemdUnitsTest, PurgeStopsTheServiceAndLeavesNothingBehind) {
  Configure(true);
  container_->Sh("systemctl enable --now tavro-card-reader.service");
  ASSERT_EQ(container_->Show("tavro-card-reader.service", "ActiveState"), "active");
  // While it runs: -check, run from a shell as the service's user, finds the
  // unit installed, enabled, active and reading the file it was given.
  EXPECT_THAT(ServiceHostLines({"/usr/bin/card_reader_service", "-check", "-checkJson",
                                "-confFilePath", "/etc/tavro/conf.json"}),
              ::testing::ElementsAre(
                  "ok: tavro-card-reader.service is installed, enabled and active (running)",
                  "ok: tavro-card-reader.service runs with this configuration file, "
                  "\"/etc/tavro/conf.json\""));
  const auto purged = container_->Run({"apt-get", "purge", "-y", "tavro"}, 120s);
  ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
  EXPECT_EQ(container_->Show("tavro-card-reader.service", "LoadState"), "not-found");
  EXPECT_THAT(container_->Get("/readers"), HasSubstr("curl:"));

  // The service user stays, as Debian's system users do (so that nothing it
  // owned can pass to another); its entries in the user files are not files.
  std::set<std::string> left;
  std::ranges::set_difference(Files(), filesBefore_, std::inserter(left, left.end()));
  const std::set<std::string> userFileBackups = {"/etc/passwd-", "/etc/group-", "/etc/shadow-",
                                                 "/etc/gshadow-"};
  std::erase_if(left, [&](const std::string& path) { return userFileBackups.contains(path); });
  EXPECT_THAT(left, IsEmpty());
}

}  // namespace
}  // namespace tavro

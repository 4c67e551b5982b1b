// -check of scanner_console against the scanner simulator on a
// pseudo-terminal.
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <map>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/certificates.hpp"
#include "support/check_report.hpp"
#include "support/http_client.hpp"
#include "support/matchers.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/sample_scan.hpp"
#include "support/scanner_sim.hpp"
#include "support/service_under_test.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CheckEntry;
using testing::CheckReport;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class CheckScannerConsoleTest : public ::testing::Test {
 protected:
  struct Run {
    int status = -1;
    CheckReport report;
    std::string out;
    std::string err;

    // The one entry of `id`.
    CheckEntry Entry(const std::string& id) const {
      const auto found = report.Of(id);
      EXPECT_EQ(found.size(), 1u) << id << " in\n" << out;
      return found.empty() ? CheckEntry{id, "absent", "", ""} : found.front();
    }
  };

  void StartSimulator() {
    sim_ = std::make_unique<testing::ScannerSim>(TAVRO_SCANNER_SIM_PATH, dir_.path());
    ASSERT_TRUE(sim_->Ready()) << sim_->Ready().error().message;
  }

  // The terminal behind the simulator's link.
  fs::path Terminal() const { return fs::canonical(dir_ / "scanner.tty"); }

  // Starts `-check -checkJson` and `extra` with the port `serialPort`; by
  // default the program itself, else `program` with `args` before those.
  void Spawn(const std::vector<std::string>& extra = {},
             const std::string& serialPort = "scanner.tty", const std::string& program = "",
             std::vector<std::string> args = {},
             const std::map<std::string, std::string>& env = {}) {
    args.insert(args.end(), {"-check", "-checkJson"});
    args.insert(args.end(), extra.begin(), extra.end());
    console_.Spawn({.program = program,
                    .args = args,
                    .sections = R"("device": {"serial_port": ")" + serialPort + R"("})",
                    .env = env});
  }

  Run Finish() {
    const testing::Process::Exit exit = console_->Wait(20s);
    Run run{exit.status, {}, console_->Stdout(), console_->Stderr()};
    auto report = testing::ParseCheckReport(run.out);
    EXPECT_TRUE(report) << report.error().message << "\n" << run.err;
    if (report) {
      run.report = std::move(*report);
    }
    return run;
  }

  // Starts the program serving with the scanner (`server`: further members
  // of its "server" section) and hands it over once it holds the port; the
  // checks spawned next read the same configuration, its port included.
  std::unique_ptr<testing::Process> Serve(const std::string& server = "") {
    const auto started = console_.Start(
        {.server = server, .sections = R"("device": {"serial_port": "scanner.tty"})"});
    EXPECT_TRUE(started) << started.error().message;
    if (!started) {
      return nullptr;
    }
    EXPECT_TRUE(testing::PollUntil([&] { return Exclusive(); }, 5s)) << console_->Stderr();
    return console_.Release();
  }

  // Whether a program has the terminal for itself (TIOCEXCL): the program
  // holds its scanner. Root opens it all the same.
  bool Exclusive() const {
    const int fd = ::open(Terminal().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      return false;
    }
    int exclusive = 0;
    const bool held = ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    ::close(fd);
    return held;
  }

  // -check, with `extra`, of the configuration the last Serve served.
  void SpawnBeside(const std::string& server, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-check", "-checkJson"};
    args.insert(args.end(), extra.begin(), extra.end());
    console_.Spawn({.args = args,
                    .server = server,
                    .sections = R"("device": {"serial_port": "scanner.tty"})",
                    .port = console_.Port()});
  }

  Run Check(const std::string& serialPort = "scanner.tty") {
    Spawn({}, serialPort);
    return Finish();
  }

  testing::ServiceUnderTest console_{TAVRO_SCANNER_CONSOLE_PATH};
  const testing::TempDir& dir_ = console_.Dir();
  std::unique_ptr<testing::ScannerSim> sim_;
};

TEST_F(CheckScannerConsoleTest, AScannerOnAPseudoTerminalIsFine) {
  StartSimulator();
  const Run run = Check();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.Entry("scanner.port").status, "ok");
  EXPECT_EQ(run.Entry("scanner.port").detail,
            "\"scanner.tty\" (" + Terminal().string() + ") is there");
  EXPECT_EQ(run.Entry("scanner.open").status, "ok");
  EXPECT_THAT(run.Entry("scanner.open").detail,
              HasSubstr("line settings applied (115200 baud, 8N1, raw); closed again"));
  EXPECT_EQ(run.Entry("scanner.scan").status, "skipped");
  EXPECT_THAT(run.Entry("scanner.scan").fix, HasSubstr("-checkScan 30"));
  // Closed as the program closes it: nothing holds the terminal for itself.
  const int fd = ::open(Terminal().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  int exclusive = -1;
  EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  ::close(fd);
}

TEST_F(CheckScannerConsoleTest, AMissingPortFailsAndNamesThePortsPresent) {
  const Run run = Check("absent.tty");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.report.status, "fail");
  EXPECT_EQ(run.Entry("scanner.port").status, "fail");
  EXPECT_THAT(
      run.Entry("scanner.port").detail,
      testing::FullyMatches(
          R"("absent\.tty" is not there; (no serial port is present|serial ports present: /dev/.+))"));
  EXPECT_THAT(run.Entry("scanner.port").fix, HasSubstr("\"serial_port\""));
  EXPECT_EQ(run.Entry("scanner.open").status, "skipped");
  EXPECT_EQ(run.Entry("scanner.scan").status, "skipped");
}

// Held by the service itself, with its lock: named for sure. Held by a
// program that only made the terminal exclusive: among those that have it open.
TEST_F(CheckScannerConsoleTest, APortHeldByAnotherProgramFailsAndNamesTheHolder) {
  StartSimulator();
  {
    testing::ServiceUnderTest holder(TAVRO_SCANNER_CONSOLE_PATH);
    const auto started = holder.Start(
        {.sections = R"("device": {"serial_port": ")" + (dir_ / "scanner.tty").string() + R"("})"});
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(testing::PollUntil(
        [&] {
          return testing::GetAnswer(holder.Port(), "/readers").find("scanner") != std::string::npos;
        },
        5s))
        << holder->Stderr();
    const Run run = Check();
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.Entry("scanner.open").status, "fail");
    EXPECT_THAT(run.Entry("scanner.open").detail,
                HasSubstr("\"scanner.tty\" is held by another program ("));
    EXPECT_THAT(run.Entry("scanner.open").detail,
                HasSubstr("; it is scanner_console (pid " + std::to_string(holder->Pid()) + ")"));
    EXPECT_THAT(run.Entry("scanner.open").fix, HasSubstr("systemctl stop tavro-scanner.service"));
    EXPECT_EQ(run.Entry("scanner.scan").status, "skipped");
  }

  const int fd = ::open(Terminal().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ioctl(fd, TIOCEXCL), 0);
  const Run run = Check();
  ::ioctl(fd, TIOCNXCL);
  ::close(fd);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.Entry("scanner.open").status, "fail");
  const std::string detail = run.Entry("scanner.open").detail;
  EXPECT_THAT(detail, HasSubstr("; it is one of those that have it open: "));
  EXPECT_THAT(detail, HasSubstr("scanner_sim (pid " + std::to_string(sim_->process().Pid()) + ")"));
  EXPECT_THAT(detail, HasSubstr(" (pid " + std::to_string(::getpid()) + ")"));
}

// The service's user may not open a terminal only root may: the report says
// the device's group and how to join it.
TEST_F(CheckScannerConsoleTest, ADeviceThisUserMayNotOpenFailsWithTheGroupToJoin) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run the check as another user";
  }
  const std::string setpriv = testing::FindProgram("setpriv");
  ASSERT_FALSE(setpriv.empty()) << "util-linux's setpriv";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string user = nobody->pw_name;
  const std::string uid = std::to_string(nobody->pw_uid);
  const std::string gid = std::to_string(nobody->pw_gid);

  StartSimulator();
  ASSERT_EQ(::chmod(Terminal().c_str(), 0600), 0);
  struct stat device {};
  ASSERT_EQ(::stat(Terminal().c_str(), &device), 0);
  const group* owner = ::getgrgid(device.st_gid);
  ASSERT_NE(owner, nullptr);
  const std::string groupName = owner->gr_name;

  // The user reads its configuration there, and the program, which the
  // checkout's folder may keep from it.
  fs::permissions(dir_.path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  const testing::RunAsOther shared =
      testing::ShareForOtherUser(TAVRO_SCANNER_CONSOLE_PATH, dir_.path());
  Spawn({}, "scanner.tty", setpriv,
        {"--reuid=" + uid, "--regid=" + gid, "--clear-groups", shared.program}, shared.env);
  const Run run = Finish();
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.Entry("scanner.open").status, "fail");
  EXPECT_EQ(run.Entry("scanner.open").detail,
            "open scanner.tty: Permission denied; the device is crw------- root:" + groupName +
                ", and user \"" + user + "\" is not in group \"" + groupName +
                "\"; the group may not read and write it");
  const std::string fix = run.Entry("scanner.open").fix;
  EXPECT_THAT(fix, HasSubstr("`sudo usermod -aG " + groupName + " " + user + "`"));
  EXPECT_THAT(fix, HasSubstr("SupplementaryGroups=" + groupName));
  EXPECT_THAT(fix, HasSubstr("MODE=\"0660\""));
}

TEST_F(CheckScannerConsoleTest, AScanIsReportedByItsBarcodeTypeAndNotItsContent) {
  StartSimulator();
  Spawn({"-checkScan", "5"});
  // The request goes to standard error once the port is open.
  ASSERT_TRUE(console_->WaitForStderr("Scan a policy's barcode within 5 s", 10s))
      << console_->Stderr();
  const auto sent = sim_->Command(testing::kIvanovScan);
  ASSERT_TRUE(sent) << sent.error().message;
  const Run run = Finish();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.Entry("scanner.scan").status, "ok");
  EXPECT_THAT(
      run.Entry("scanner.scan").detail,
      testing::FullyMatches("an OMS20 barcode, 65 bytes after [0-9.]+ s; full name, gender, "
                            "policy number, birth date, expiry date filled"));
  EXPECT_THAT(run.out, Not(HasSubstr("Scan a policy's barcode")));
  for (const std::string value : {"ИВАНОВ", "ИВАН", "1234567890123456", "1977", "25.10"}) {
    EXPECT_THAT(run.out, Not(HasSubstr(value)));
    EXPECT_THAT(run.report.Words(), Not(HasSubstr(value)));
  }
}

// The README's way: the program serving with its scanner, then -check with
// the same configuration. The port is held by the program itself, which is
// as it should be; the check asks it (over REST or its WebSocket, as it
// serves) whether it lists the scanner, and for the scan.
TEST_F(CheckScannerConsoleTest, BesideItsOwnRunningServiceTheCheckPasses) {
  StartSimulator();
  const testing::TestCertificate certificate{testing::CertificateOptions{}};
  testing::WriteFile(dir_ / "cert.pem", certificate.CertificatePem());
  testing::WriteFile(dir_ / "key.pem", certificate.KeyPem());
  const std::string tls =
      R"("use_ssl": true, "cert_file_path": "cert.pem", "key_file_path": "key.pem")";
  for (const std::string& server :
       {std::string(), std::string(R"("use_ws": true)"), tls, tls + R"(, "use_ws": true)"}) {
    SCOPED_TRACE(server.empty() ? "REST" : server);
    const auto service = Serve(server);
    ASSERT_NE(service, nullptr);
    const std::string pid = std::to_string(service->Pid());
    const bool ws = server.find("use_ws") != std::string::npos;
    const std::string asked = ws ? "its WebSocket's readers" : "/readers";

    SpawnBeside(server);
    Run run = Finish();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.report.status, "fail") << run.out;
    EXPECT_EQ(run.Entry("web_front.port").status, "ok");
    EXPECT_EQ(run.Entry("scanner.open").status, "ok") << run.out;
    EXPECT_EQ(run.Entry("scanner.open").detail,
              "\"scanner.tty\" is held by scanner_console (pid " + pid +
                  "), this program running already on port " + std::to_string(console_.Port()) +
                  ", which lists the scanner in " + asked);
    EXPECT_EQ(run.Entry("scanner.scan").status, "skipped");

    // -checkScan asks the service for the scan.
    SpawnBeside(server, {"-checkScan", "15"});
    ASSERT_TRUE(console_->WaitForStderr("Scan a policy's barcode within 15 s", 10s))
        << console_->Stderr();
    const auto served = sim_->ScanUntil(
        testing::kIvanovScan, [&] { return !console_->Running(); }, 15s);
    ASSERT_TRUE(served) << served.error().message;
    run = Finish();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.Entry("scanner.scan").status, "ok") << run.out;
    EXPECT_THAT(run.Entry("scanner.scan").detail,
                testing::FullyMatches("an OMS20 barcode, served by scanner_console \\(pid " + pid +
                                      "\\) after [0-9.]+ s; full name, gender, policy number, "
                                      "birth date filled"));
    for (const std::string value : {"ИВАНОВ", "ИВАН", "1234567890123456", "1977", "25.10"}) {
      EXPECT_THAT(run.report.Words(), Not(HasSubstr(value)));
    }
    // The service kept its port all along.
    EXPECT_TRUE(service->Running());
    EXPECT_TRUE(Exclusive());
  }
}

// A line that never falls silent (a scanner left sending, another device on
// the port) does not keep -checkScan past its wait.
TEST_F(CheckScannerConsoleTest, ALineThatNeverFallsSilentEndsTheWaitAtItsDeadline) {
  StartSimulator();
  Spawn({"-checkScan", "2"});
  ASSERT_TRUE(console_->WaitForStderr("Scan a policy's barcode within 2 s", 10s))
      << console_->Stderr();
  const auto dripping = sim_->Command("drip 55 50");
  ASSERT_TRUE(dripping) << dripping.error().message;
  const testing::Process::Exit exit = console_->Wait(10s);
  const auto stopped = sim_->Command("stop");
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(exit.status, 0) << console_->Stdout() << console_->Stderr();
  auto report = testing::ParseCheckReport(console_->Stdout());
  ASSERT_TRUE(report) << report.error().message << console_->Stderr();
  const auto scan = report->Of("scanner.scan");
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_EQ(scan[0].status, "warn");
  EXPECT_THAT(scan[0].detail,
              HasSubstr(" s, and the line did not fall silent before the wait ended"));
}

TEST_F(CheckScannerConsoleTest, AScanThatDoesNotComeIsAWarning) {
  StartSimulator();
  Spawn({"-checkScan", "1"});
  const Run run = Finish();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.Entry("scanner.scan").status, "warn");
  EXPECT_EQ(run.Entry("scanner.scan").detail, "no scan arrived within 1 s");
  EXPECT_THAT(run.err, HasSubstr("Scan a policy's barcode within 1 s"));
}

}  // namespace
}  // namespace tavro

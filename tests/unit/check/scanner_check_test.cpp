#include "check/scanner/scanner_check.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "encoder.hpp"
#include "model/config/config.hpp"

namespace tavro::check::scanner {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// What the scanner on the line does, read by read.
struct Step {
  enum Kind { Bytes, Silence, Error, Flood } kind;
  std::vector<std::uint8_t> bytes;
  std::string error;
};

Step Send(std::vector<std::uint8_t> bytes) {
  return {Step::Bytes, std::move(bytes), {}};
}
Step Silence() {
  return {Step::Silence, {}, {}};
}
// A line that sends without a pause, a few bytes every 100 ms, for ever.
Step Flood() {
  return {Step::Flood, {}, {}};
}
Step Failure(std::string error) {
  return {Step::Error, {}, std::move(error)};
}

// The sample paper policy, encoded as its barcode carries it.
std::vector<std::uint8_t> Oms20() {
  tools::BarcodeFields fields;
  fields.number = "1234567890123456";
  fields.fullName = "ИВАНОВ|ИВАН|ИВАНОВИЧ";
  fields.gender = 1;
  fields.birth = year{1977} / 10 / 25;
  auto bytes = tools::EncodeOms20(fields);
  EXPECT_TRUE(bytes) << bytes.error().message;
  return *bytes;
}
// The personal values of that policy, none of which a report may hold.
const std::vector<std::string> kPersonal = {"ИВАНОВ", "ИВАН", "1234567890123456", "1977", "25.10"};

std::vector<std::uint8_t> Enp() {
  auto bytes = tools::EncodeEnp("7700000000001234");
  EXPECT_TRUE(bytes) << bytes.error().message;
  return *bytes;
}

// The machine behind the seams: its ports, the scanner on the line, the
// clock (a silent read takes the port's 500 ms of it), and what the check
// asked the user.
class FakeMachine {
 public:
  std::optional<std::string> target;  // where the configured name leads; none: not there
  std::vector<std::string> present;
  Probe probe;
  std::vector<Holder> holders;
  std::optional<Access> access;
  std::optional<std::string> openFailure;
  std::deque<Step> line;

  // This program's service serving the configuration's port, and what it
  // answers.
  std::optional<RunningService> running;
  model::Result<std::vector<model::Reader>> listed = std::vector<model::Reader>{};
  model::Result<std::optional<model::Policy>> served = std::optional<model::Policy>{};
  std::vector<std::string> asked;

  int opens = 0;
  int closes = 0;
  std::vector<std::string> probed;
  std::vector<std::string> prompts;
  steady_clock::time_point now{};

  Scanner Seams() {
    return {
        .ports = {.find = [this](const std::string&) { return target; },
                  .list = [this] { return present; },
                  .probe =
                      [this](const std::string& name) {
                        probed.push_back(name);
                        return probe;
                      },
                  .holders = [this](const std::string&) { return holders; },
                  .access = [this](const std::string&) { return access; },
                  .user = [] { return std::string("clerk"); },
                  .service = {.find =
                                  [this](const model::config::Config& config, const Program&) {
                                    EXPECT_EQ(config.Device.SerialPort, "/dev/ttyACM0");
                                    return running;
                                  },
                              .readers =
                                  [this](const RunningService& service) {
                                    EXPECT_EQ(service, running);
                                    asked.push_back("readers");
                                    return listed;
                                  },
                              .scan =
                                  [this](const RunningService& service, seconds wait) {
                                    EXPECT_EQ(service, running);
                                    asked.push_back("scan " + std::to_string(wait.count()));
                                    now += 1500ms;
                                    return served;
                                  }}},
        .open = [this](const std::string& name)
            -> model::Result<std::unique_ptr<tavro::scanner::SerialPort>> {
          EXPECT_EQ(name, "/dev/ttyACM0");
          EXPECT_EQ(opens, closes) << "opened while open";
          if (openFailure) {
            return model::Fail(*openFailure);
          }
          ++opens;
          return std::make_unique<Port>(*this);
        },
        .time = {[this] { return now; },
                 [](std::stop_token, steady_clock::duration) {
                   ADD_FAILURE() << "the check paused";
                 }},
        .prompt = [this](const std::string& text) { prompts.push_back(text); },
    };
  }

 private:
  class Port final : public tavro::scanner::SerialPort {
   public:
    explicit Port(FakeMachine& machine) : machine_(machine) {}
    ~Port() override { EXPECT_TRUE(closed_) << "the port went without its Close"; }

    model::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
      EXPECT_FALSE(closed_);
      auto& line = machine_.line;
      if (line.empty() || line.front().kind == Step::Silence) {
        if (!line.empty()) {
          line.pop_front();
        }
        machine_.now += 500ms;
        return 0;
      }
      if (line.front().kind == Step::Flood) {
        const std::size_t n = std::min<std::size_t>(buffer.size(), 8);
        std::fill_n(buffer.begin(), n, 0x55);
        machine_.now += 100ms;
        return n;
      }
      if (line.front().kind == Step::Error) {
        const std::string error = line.front().error;
        line.pop_front();
        return model::Fail(error);
      }
      auto& bytes = line.front().bytes;
      const std::size_t n = std::min(buffer.size(), bytes.size());
      std::copy_n(bytes.begin(), n, buffer.begin());
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      if (bytes.empty()) {
        line.pop_front();
      }
      machine_.now += 1ms;
      return n;
    }

    void Close() override {
      if (!closed_) {
        closed_ = true;
        ++machine_.closes;
      }
    }

   private:
    FakeMachine& machine_;
    bool closed_ = false;
  };
};

const Program kConsole{"scanner_console", false, false, true};
const Program kService{"scanner_service", true, false, true};
const Program kMix{"mix_service", true, true, true};

class ScannerCheckTest : public ::testing::Test {
 protected:
  ScannerCheckTest() {
    config_.Device.SerialPort = "/dev/ttyACM0";
    machine_.target = "/dev/ttyACM0";
  }

  Results Run(int scanSeconds = 0, const Program& program = kConsole) {
    const Context context{program, "/etc/tavro/conf.json", &config_, scanSeconds};
    Results results = CheckScanner(context, machine_.Seams());
    EXPECT_EQ(machine_.opens, machine_.closes) << "the check left the port open";
    for (const Result& result : results) {
      if (result.status == Status::Warn || result.status == Status::Fail) {
        EXPECT_FALSE(result.fix.empty()) << result.id << ": " << result.detail;
      }
      if (result.status == Status::Ok) {
        EXPECT_TRUE(result.fix.empty()) << result.id << ": " << result.detail;
      }
    }
    return results;
  }

  model::config::Config config_;
  FakeMachine machine_;
};

using IdsAndStatuses = std::vector<std::pair<std::string, Status>>;

IdsAndStatuses Statuses(const Results& results) {
  IdsAndStatuses statuses;
  for (const Result& result : results) {
    statuses.emplace_back(result.id, result.status);
  }
  return statuses;
}

TEST_F(ScannerCheckTest, WithoutAConfigurationEveryCheckIsSkipped) {
  const Context context{kConsole, "conf.json", nullptr, 30};
  const Results results = CheckScanner(context, machine_.Seams());
  EXPECT_EQ(Statuses(results), (IdsAndStatuses{{"scanner.port", Status::Skipped},
                                               {"scanner.open", Status::Skipped},
                                               {"scanner.scan", Status::Skipped}}));
  EXPECT_TRUE(machine_.probed.empty());
  EXPECT_EQ(machine_.opens, 0);
}

// The port setting: empty, not there (with the ports that are), there.
TEST_F(ScannerCheckTest, ReportsThePortSetting) {
  const struct {
    std::string name;
    std::string setting;
    std::optional<std::string> target;
    std::vector<std::string> present;
    Status status;
    std::string detail;
    std::string fix;
  } cases[] = {
      {"empty",
       "",
       std::nullopt,
       {},
       Status::Fail,
       "\"serial_port\" is empty, so no scanner is read; no serial port is present",
       "\"serial_port\": \"/dev/ttyACM0\""},
      {"empty, with ports",
       "",
       std::nullopt,
       {"/dev/ttyUSB0"},
       Status::Fail,
       "\"serial_port\" is empty, so no scanner is read; serial ports present: "
       "/dev/ttyUSB0",
       "\"serial_port\": \"/dev/ttyACM0\""},
      {"not there",
       "/dev/ttyACM0",
       std::nullopt,
       {"/dev/serial/by-id/usb-Scanner-if00 (/dev/ttyACM1)", "/dev/ttyACM1", "/dev/ttyUSB0"},
       Status::Fail,
       "\"/dev/ttyACM0\" is not there; serial ports present: "
       "/dev/serial/by-id/usb-Scanner-if00 (/dev/ttyACM1), /dev/ttyACM1, /dev/ttyUSB0",
       "/dev/serial/by-id/"},
      {"not there, nor any other",
       "/dev/ttyACM0",
       std::nullopt,
       {},
       Status::Fail,
       "\"/dev/ttyACM0\" is not there; no serial port is present",
       "Plug the scanner in"},
      {"there", "/dev/ttyACM0", "/dev/ttyACM0", {}, Status::Ok, "\"/dev/ttyACM0\" is there", ""},
      {"there through a link",
       "/dev/ttyACM0",
       "/dev/ttyACM3",
       {},
       Status::Ok,
       "\"/dev/ttyACM0\" (/dev/ttyACM3) is there",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine_ = FakeMachine();
    config_.Device.SerialPort = c.setting;
    machine_.target = c.target;
    machine_.present = c.present;
    const Results results = Run();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].id, "scanner.port");
    EXPECT_EQ(results[0].status, c.status);
    EXPECT_EQ(results[0].detail, c.detail);
    EXPECT_THAT(results[0].fix, HasSubstr(c.fix));
    if (c.status == Status::Fail) {
      EXPECT_EQ(results[1].status, Status::Skipped);
      EXPECT_EQ(results[2].status, Status::Skipped);
      EXPECT_TRUE(machine_.probed.empty());
    }
  }
}

// Why the port does not open: not there after all, not this user's, held by
// another program, or another error.
TEST_F(ScannerCheckTest, ReportsWhyThePortDoesNotOpen) {
  const Access notInGroup{"root", "dialout", "crw-rw----", true, false, false};
  const Access addedLater{"root", "dialout", "crw-rw----", true, false, true};
  const Access rootOnly{"root", "tty", "crw-------", false, false, false};
  const Access inGroupNoRights{"root", "tty", "crw-------", false, true, true};
  const std::string denied = "open /dev/ttyACM0: Permission denied";
  const struct {
    std::string name;
    Probe probe;
    std::optional<Access> access;
    std::vector<Holder> holders;
    Program program;
    std::string detail;
    std::vector<std::string> fix;  // parts
  } cases[] = {
      {"gone since",
       {PortState::Missing, "open /dev/ttyACM0: No such file or directory"},
       std::nullopt,
       {},
       kConsole,
       "open /dev/ttyACM0: No such file or directory",
       {"Plug the scanner in"}},
      {"not in the group",
       {PortState::Denied, denied},
       notInGroup,
       {},
       kConsole,
       denied + "; the device is crw-rw---- root:dialout, and user \"clerk\" is not in group "
                "\"dialout\"",
       {"`sudo usermod -aG dialout clerk`, then log in again",
        "`sudo systemctl edit tavro-scanner.service`, [Service] SupplementaryGroups=dialout"}},
      {"not in the group, the mix service",
       {PortState::Denied, denied},
       notInGroup,
       {},
       kMix,
       denied + "; the device is crw-rw---- root:dialout, and user \"clerk\" is not in group "
                "\"dialout\"",
       {"`sudo systemctl edit tavro-mix.service`, [Service] SupplementaryGroups=dialout"}},
      {"added to the group after the login",
       {PortState::Denied, denied},
       addedLater,
       {},
       kConsole,
       denied + "; the device is crw-rw---- root:dialout; user \"clerk\" was added to group "
                "\"dialout\", but this session began before and does not carry it",
       {"Log out and in again, so that the session carries group dialout"}},
      {"root's alone",
       {PortState::Denied, denied},
       rootOnly,
       {},
       kService,
       denied + "; the device is crw------- root:tty, and user \"clerk\" is not in group "
                "\"tty\"; the group may not read and write it",
       {"`sudo usermod -aG tty clerk`", "SupplementaryGroups=tty",
        "give group tty read and write on the device with a udev rule: GROUP=\"tty\", "
        "MODE=\"0660\""}},
      {"in a group without rights",
       {PortState::Denied, denied},
       inGroupNoRights,
       {},
       kConsole,
       denied + "; the device is crw------- root:tty, and user \"clerk\" is in group \"tty\"; "
                "the group may not read and write it",
       {"Give group tty read and write on the device with a udev rule"}},
      {"denied, nothing more known",
       {PortState::Denied, denied},
       std::nullopt,
       {},
       kConsole,
       denied,
       {"Give user \"clerk\" the right to open the port."}},
      {"held by the program's lock holder",
       {PortState::Held, "TIOCEXCL is set"},
       std::nullopt,
       {{7, "scanner_sim", false}, {42, "scanner_service", true}},
       kService,
       "\"/dev/ttyACM0\" is held by another program (TIOCEXCL is set); it is scanner_service "
       "(pid 42)",
       {"Close the program that holds it", "`sudo systemctl stop tavro-scanner.service`"}},
      {"held, by one of those that have it open",
       {PortState::Held, "open /dev/ttyACM0: Device or resource busy"},
       std::nullopt,
       {{7, "minicom", false}, {9, "cat", false}},
       kConsole,
       "\"/dev/ttyACM0\" is held by another program (open /dev/ttyACM0: Device or resource "
       "busy); it is one of those that have it open: minicom (pid 7), cat (pid 9)",
       {"Close the program that holds it"}},
      {"held by no process in sight",
       {PortState::Held, "TIOCEXCL is set"},
       std::nullopt,
       {},
       kConsole,
       "\"/dev/ttyACM0\" is held by another program (TIOCEXCL is set); no process of this user "
       "has it open: run the check as root to name the one that does",
       {"Close the program that holds it"}},
      {"another error",
       {PortState::Failed, "open /dev/ttyACM0: Input/output error"},
       std::nullopt,
       {},
       kConsole,
       "open /dev/ttyACM0: Input/output error",
       {"Unplug the scanner and plug it in again"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.probe = c.probe;
    machine_.access = c.access;
    machine_.holders = c.holders;
    const Results results = Run(30, c.program);
    EXPECT_EQ(Statuses(results), (IdsAndStatuses{{"scanner.port", Status::Ok},
                                                 {"scanner.open", Status::Fail},
                                                 {"scanner.scan", Status::Skipped}}));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1].detail, c.detail);
    for (const std::string& part : c.fix) {
      EXPECT_THAT(results[1].fix, HasSubstr(part));
    }
    EXPECT_EQ(results[2].detail, "the port does not open");
    // The program's own open is not tried on a port that will not open.
    EXPECT_EQ(machine_.opens, 0);
    EXPECT_TRUE(machine_.prompts.empty());
  }
}

TEST_F(ScannerCheckTest, OpensThePortAsTheProgramDoesAndClosesItAgain) {
  const Results results = Run();
  EXPECT_EQ(Statuses(results), (IdsAndStatuses{{"scanner.port", Status::Ok},
                                               {"scanner.open", Status::Ok},
                                               {"scanner.scan", Status::Skipped}}));
  EXPECT_EQ(results[1].detail,
            "\"/dev/ttyACM0\" opens for user \"clerk\", line settings applied (115200 baud, 8N1, "
            "raw); closed again");
  EXPECT_THAT(machine_.probed, ElementsAre("/dev/ttyACM0"));
  EXPECT_EQ(machine_.opens, 1);
  EXPECT_EQ(machine_.closes, 1);
  // Without -checkScan, a hint instead of a wait.
  EXPECT_EQ(results[2].detail, "no scan was asked for");
  EXPECT_THAT(results[2].fix, HasSubstr("-checkScan 30"));
  EXPECT_TRUE(machine_.prompts.empty());
}

TEST_F(ScannerCheckTest, AFailedOpenOfTheProgramsOpenerIsAFailure) {
  machine_.openFailure = "tcsetattr /dev/ttyACM0: Inappropriate ioctl for device";
  const Results results = Run(30);
  EXPECT_EQ(Statuses(results), (IdsAndStatuses{{"scanner.port", Status::Ok},
                                               {"scanner.open", Status::Fail},
                                               {"scanner.scan", Status::Skipped}}));
  EXPECT_EQ(results[1].detail, "tcsetattr /dev/ttyACM0: Inappropriate ioctl for device");
  EXPECT_TRUE(machine_.prompts.empty());
}

// -checkScan: what arrives, judged as the program judges it; never its content.
TEST_F(ScannerCheckTest, ReportsTheScanByItsTypeOnly) {
  std::vector<std::uint8_t> split = Oms20();
  const std::vector<std::uint8_t> tail(split.begin() + 40, split.end());
  split.resize(40);
  const struct {
    std::string name;
    std::vector<Step> line;
    Status status;
    std::string detail;
    std::string fix;
  } cases[] = {
      {"an OMS20 barcode after a wait",
       {Silence(), Silence(), Send(Oms20()), Silence()},
       Status::Ok,
       "an OMS20 barcode, 65 bytes after 1.5 s; full name, gender, policy number, birth date, "
       "expiry date filled",
       ""},
      {"an OMS20 barcode in two reads",
       {Send(split), Send(tail), Silence()},
       Status::Ok,
       "an OMS20 barcode, 65 bytes after 0.5 s; full name, gender, policy number, birth date, "
       "expiry date filled",
       ""},
      {"an ENP barcode",
       {Send(Enp())},
       Status::Ok,
       "an ENP barcode, 16 bytes after 0.5 s; policy number filled; full name, gender, birth "
       "date, expiry date empty",
       ""},
      {"too few bytes",
       {Send({0x31, 0x32, 0x0d, 0x0a})},
       Status::Warn,
       "4 bytes after 0.5 s, too few for a policy barcode (16 at least)",
       "without a prefix"},
      {"bytes that do not decode",
       {Send(std::vector<std::uint8_t>(20, 0x77))},
       Status::Warn,
       "20 bytes after 0.5 s that do not decode: Unknown policy type",
       "OMS10, OMS20 or ENP"},
      {"nothing", {}, Status::Warn, "no scan arrived within 5 s", "USB serial (CDC) mode"},
      {"a read that fails",
       {Silence(), Failure("device disconnected")},
       Status::Fail,
       "reading the port failed: device disconnected",
       "plug it in again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine_ = FakeMachine();
    machine_.target = "/dev/ttyACM0";
    machine_.line.assign(c.line.begin(), c.line.end());
    const Results results = Run(5);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2].id, "scanner.scan");
    EXPECT_EQ(results[2].status, c.status);
    EXPECT_EQ(results[2].detail, c.detail);
    EXPECT_THAT(results[2].fix, HasSubstr(c.fix));
    // Asked for once, by the prompt, once the port was open: not in the report.
    EXPECT_THAT(machine_.prompts, ElementsAre("Scan a policy's barcode within 5 s..."));
    EXPECT_EQ(machine_.opens, 2);  // the open check, then the wait
    for (const Result& result : results) {
      for (const std::string& value : kPersonal) {
        EXPECT_THAT(result.detail, Not(HasSubstr(value)));
        EXPECT_THAT(result.fix, Not(HasSubstr(value)));
      }
    }
  }
}

TEST_F(ScannerCheckTest, TheWaitEndsAtItsDeadline) {
  // Ten silent reads of 500 ms make the 5 s; the scan after them is not waited for.
  for (int i = 0; i < 10; ++i) {
    machine_.line.push_back(Silence());
  }
  machine_.line.push_back(Send(Oms20()));
  const Results results = Run(5);
  EXPECT_EQ(results[2].status, Status::Warn);
  EXPECT_EQ(machine_.now, steady_clock::time_point(5s));
  EXPECT_EQ(machine_.line.size(), 1u);
}

// A scanner left sending (or another device on the port) never falls
// silent: the wait ends at its deadline all the same.
TEST_F(ScannerCheckTest, ALineThatNeverFallsSilentEndsAtTheDeadline) {
  machine_.line.push_back(Flood());
  const Results results = Run(5);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2].status, Status::Warn);
  EXPECT_EQ(results[2].detail,
            "400 bytes after 5.0 s, and the line did not fall silent before the wait ended: a "
            "scanner sends a barcode and pauses");
  EXPECT_THAT(results[2].fix, HasSubstr("\"serial_port\""));
  EXPECT_EQ(machine_.now, steady_clock::time_point(5s));
}

// The port held by this program's own service, the one serving this
// configuration's port: as it should be, judged by what the service says.
// Held by another program, or by one the system does not name while the
// service does not list the scanner: the port is not the service's.
TEST_F(ScannerCheckTest, APortHeldByItsOwnRunningServiceIsFine) {
  const RunningService rest{1234, "scanner_console", "127.0.0.1", 5000, false, false};
  RunningService ws = rest;
  ws.webSocket = true;
  const std::vector<model::Reader> scanner = {{"scanner", true}};
  const std::vector<model::Reader> cardsOnly = {{"Reader 0", true}};
  const std::vector<Holder> itself = {{1234, "scanner_console", true}};
  const std::vector<Holder> minicom = {{99, "minicom", false}};
  const struct {
    std::string name;
    RunningService service;
    std::vector<Holder> holders;
    model::Result<std::vector<model::Reader>> listed;
    Status status;
    std::string detail;
  } cases[] = {
      {"named, listed", rest, itself, scanner, Status::Ok,
       "\"/dev/ttyACM0\" is held by scanner_console (pid 1234), this program running already on "
       "port 5000, which lists the scanner in /readers"},
      {"named, listed over the WebSocket", ws, itself, scanner, Status::Ok,
       "\"/dev/ttyACM0\" is held by scanner_console (pid 1234), this program running already on "
       "port 5000, which lists the scanner in its WebSocket's readers"},
      {"not named, listed",
       rest,
       {},
       scanner,
       Status::Ok,
       "\"/dev/ttyACM0\" is held, most likely by scanner_console (pid 1234), this program running "
       "already on port 5000, which lists the scanner in /readers"},
      {"named, not listed", rest, itself, cardsOnly, Status::Warn,
       "which does not list the scanner in /readers (\"Reader 0\" with a card)"},
      {"named, no answer", rest, itself, model::Fail("no answer within 3 s"), Status::Warn,
       "which does not answer /readers: no answer within 3 s"},
      {"another program", rest, minicom, scanner, Status::Fail,
       "\"/dev/ttyACM0\" is held by another program (TIOCEXCL is set); it is one of those that "
       "have it open: minicom (pid 99)"},
      {"not named, not listed",
       rest,
       {},
       cardsOnly,
       Status::Fail,
       "\"/dev/ttyACM0\" is held by another program (TIOCEXCL is set); no process of this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine_ = FakeMachine();
    machine_.target = "/dev/ttyACM0";
    machine_.probe = {PortState::Held, "TIOCEXCL is set"};
    machine_.holders = c.holders;
    machine_.running = c.service;
    machine_.listed = c.listed;
    const Results results = Run();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1].id, "scanner.open");
    EXPECT_EQ(results[1].status, c.status);
    EXPECT_THAT(results[1].detail, HasSubstr(c.detail));
    if (c.status == Status::Warn) {
      EXPECT_THAT(results[1].fix, HasSubstr("Restart scanner_console"));
    }
    EXPECT_EQ(results[2].status, Status::Skipped);
    EXPECT_EQ(machine_.opens, 0) << "the port was taken from the service";
  }

  // No service of this program serves the port: held by another, as before.
  machine_ = FakeMachine();
  machine_.target = "/dev/ttyACM0";
  machine_.probe = {PortState::Held, "TIOCEXCL is set"};
  machine_.holders = itself;
  EXPECT_EQ(Run()[1].status, Status::Fail);
  EXPECT_TRUE(machine_.asked.empty());
}

// -checkScan beside the service: the service is asked for the scan, as a
// page asks it, and the report names its type only.
TEST_F(ScannerCheckTest, AScanBesideTheRunningServiceIsAskedOfIt) {
  const model::Policy scan{.Device = "BARCODE_SCANNER",
                           .Card = "card",
                           .Name = "ИВАН",
                           .Surname = "ИВАНОВ",
                           .Patronymic = "ИВАНОВИЧ",
                           .BirthDate = "25.10.1977",
                           .Gender = 1,
                           .Type = "OMS20",
                           .Number = "1234567890123456"};
  const struct {
    std::string name;
    model::Result<std::optional<model::Policy>> served;
    Status status;
    std::string detail;
  } cases[] = {
      {"a scan", scan, Status::Ok,
       "an OMS20 barcode, served by scanner_console (pid 1234) after 1.5 s; full name, gender, "
       "policy number, birth date filled"},
      {"none", std::optional<model::Policy>(), Status::Warn,
       "no scan arrived within 5 s; asked of scanner_console (pid 1234), which holds the port"},
      {"cannot ask", model::Fail("GET /data answered 500 \"Card read data error\""), Status::Warn,
       "the scan could not be asked of scanner_console (pid 1234), which holds the port: GET "
       "/data answered 500 \"Card read data error\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine_ = FakeMachine();
    machine_.target = "/dev/ttyACM0";
    machine_.probe = {PortState::Held, "TIOCEXCL is set"};
    machine_.holders = {{1234, "scanner_console", true}};
    machine_.running = RunningService{1234, "scanner_console", "127.0.0.1", 5000, false, false};
    machine_.listed = std::vector<model::Reader>{{"scanner", true}};
    machine_.served = c.served;
    const Results results = Run(5);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2].status, c.status);
    EXPECT_EQ(results[2].detail, c.detail);
    EXPECT_THAT(machine_.asked, ElementsAre("readers", "scan 5"));
    EXPECT_THAT(machine_.prompts, ElementsAre("Scan a policy's barcode within 5 s..."));
    EXPECT_EQ(machine_.opens, 0);
    for (const std::string& value : kPersonal) {
      EXPECT_THAT(results[2].detail, Not(HasSubstr(value)));
    }
  }
}

TEST_F(ScannerCheckTest, AWaitWhosePortWillNotOpenSaysSo) {
  // The open check passes; the wait's open fails.
  int opens = 0;
  Scanner seams = machine_.Seams();
  const auto open = seams.open;
  seams.open =
      [&](const std::string& name) -> model::Result<std::unique_ptr<tavro::scanner::SerialPort>> {
    if (++opens > 1) {
      machine_.now += 500ms;  // a failed cycle takes its time too
      return model::Fail("open /dev/ttyACM0: No such file or directory");
    }
    return open(name);
  };
  const Context context{kConsole, "conf.json", &config_, 5};
  const Results results = CheckScanner(context, seams);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2].status, Status::Fail);
  EXPECT_EQ(results[2].detail,
            "reading the port failed: open /dev/ttyACM0: No such file or directory");
  EXPECT_TRUE(machine_.prompts.empty());
}

}  // namespace
}  // namespace tavro::check::scanner

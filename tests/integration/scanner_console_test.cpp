#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "encoder.hpp"
#include "support/http_client.hpp"
#include "support/matchers.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/sample_scan.hpp"
#include "support/scanner_sim.hpp"
#include "support/service_under_test.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string& kIvanovJson = testing::kIvanovScanJson;
using testing::kIvanovScan;

class ScannerConsoleTest : public ::testing::Test {
 protected:
  void StartSimulator() {
    sim_ = std::make_unique<testing::ScannerSim>(TAVRO_SCANNER_SIM_PATH, dir_.path());
    ASSERT_TRUE(sim_->Ready()) << sim_->Ready().error().message;
  }

  // Runs a simulator command and waits for its answer.
  void Sim(const std::string& command) {
    const auto done = sim_->Command(command);
    ASSERT_TRUE(done) << done.error().message;
  }

  // Scans until the answer on /data holds `content`: the program drops scans
  // within 1.5 s of its start. When the served scan was sent.
  Clock::time_point ScanUntilServed(const std::string& command, const std::string& content) {
    const auto sent = sim_->ScanUntil(command, [&] {
      const std::string answer = Get("/data");
      return answer.starts_with("HTTP/1.1 200") && answer.find(content) != std::string::npos;
    });
    EXPECT_TRUE(sent) << sent.error().message << "\n" << console_->Stderr();
    return sent.value_or(Clock::now());
  }

  // `server`: further members of the "server" section.
  void StartConsole(const std::string& serialPort = "scanner.tty", const std::string& server = "",
                    const std::map<std::string, std::string>& env = {}) {
    const auto started =
        console_.Start({.server = server,
                        .sections = R"("device": {"serial_port": ")" + serialPort + R"("})",
                        .env = env});
    ASSERT_TRUE(started) << started.error().message;
  }

  std::uint16_t Port() const { return console_.Port(); }

  std::string Get(const std::string& path) { return testing::GetAnswer(Port(), path); }

  static std::string Body(const std::string& response) { return testing::ResponseBody(response); }

  // Polls until the answer on `path` starts as given (and holds `content`);
  // the answer, or empty.
  std::string WaitFor(const std::string& path, const std::string& statusLine,
                      std::chrono::milliseconds timeout, const std::string& content = "") {
    std::string answer;
    const bool seen = testing::PollUntil(
        [&] {
          answer = Get(path);
          return answer.starts_with(statusLine) && answer.find(content) != std::string::npos;
        },
        timeout);
    return seen ? answer : std::string();
  }

  testing::ServiceUnderTest console_{TAVRO_SCANNER_CONSOLE_PATH};
  const testing::TempDir& dir_ = console_.Dir();
  std::unique_ptr<testing::ScannerSim> sim_;
};

TEST_F(ScannerConsoleTest, AScanIsServedAsJsonForFiveSeconds) {
  StartSimulator();
  StartConsole();
  ASSERT_FALSE(WaitFor("/readers", "HTTP/1.1 200", 5s).empty());
  EXPECT_EQ(Body(Get("/readers")), R"([{"name":"scanner","card":true}])");

  ScanUntilServed(kIvanovScan, kIvanovJson);
  EXPECT_EQ(Get("/data"), testing::Json200(kIvanovJson));
  // Gone once its five seconds are over (the unit tests hold the exact
  // window on a fake clock).
  EXPECT_FALSE(WaitFor("/data", "HTTP/1.1 404", 8s).empty());
  EXPECT_EQ(Body(Get("/data")), "\n");
}

TEST_F(ScannerConsoleTest, TheScannerIsListedOnlyOnceItsPortOpens) {
  StartConsole();
  EXPECT_TRUE(console_->WaitForStderr(
      R"(Barcode scanner read error: "open scanner.tty: No such file or directory")", 5s));
  EXPECT_EQ(Get("/readers"),
            "HTTP/1.1 404 Not Found\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: "
            "1\r\n\r\n\n");
  StartSimulator();
  EXPECT_FALSE(WaitFor("/readers", "HTTP/1.1 200", 5s).empty());
  // Logged once, however many cycles failed before (a cycle a second here;
  // the unit tests count them on a fake clock).
  EXPECT_EQ(testing::Occurrences(console_->Stderr(), "Barcode scanner read error:"), 1u);
}

TEST_F(ScannerConsoleTest, BadBurstsAreLogged) {
  StartSimulator();
  StartConsole();
  // Opening the port drops what came before: the burst waits for it.
  ASSERT_FALSE(WaitFor("/readers", "HTTP/1.1 200", 5s, R"("name":"scanner")").empty());
  Sim("raw 31 32 33 0d 0a 9c");
  EXPECT_TRUE(console_->WaitForStderr(R"(Incorrect reading data: "123\r\n\x9c")", 5s))
      << console_->Stderr();
  // 20 bytes of 0x77: long enough to be decoded, once past the start window.
  const auto decoded = sim_->ScanUntil("raw " + std::string(40, '7'), [&] {
    return console_->Stderr().find(R"(Decode error: "Unknown policy type")") != std::string::npos;
  });
  EXPECT_TRUE(decoded) << console_->Stderr();
  EXPECT_EQ(Get("/data").substr(0, 22), "HTTP/1.1 404 Not Found");
}

// The Ivanov barcode as hex, split after `at` bytes.
std::pair<std::string, std::string> IvanovHex(std::size_t at) {
  tools::BarcodeFields fields;
  fields.number = "1234567890123456";
  fields.fullName = "ИВАНОВ|ИВАН|ИВАНОВИЧ";
  fields.gender = 1;
  fields.birth = std::chrono::year{1977} / 10 / 25;
  const auto bytes = *tools::EncodeOms20(fields);
  std::string hex;
  for (const std::uint8_t b : bytes) {
    hex += fmt::format("{:02x}", b);
  }
  return {hex.substr(0, at * 2), hex.substr(at * 2)};
}

// Pieces of one barcode that come close together are one scan; the exact
// half second of silence that ends a burst is the unit tests' (on a fake
// clock), where no machine's load can move it.
TEST_F(ScannerConsoleTest, PiecesCloseTogetherAreOneScan) {
  StartSimulator();
  StartConsole();
  const auto [head, tail] = IvanovHex(30);
  ScanUntilServed("split " + head + " 100 " + tail, kIvanovJson);
  EXPECT_EQ(Body(Get("/data")), kIvanovJson);
  EXPECT_THAT(console_->Stderr(), Not(HasSubstr("Decode error")));
}

// Also under load: four clients read /data all the while, and each is
// answered, with the scan or without one.
TEST_F(ScannerConsoleTest, AnUnpluggedScannerWorksAgainWhenPluggedBackIn) {
  StartSimulator();
  StartConsole();
  ScanUntilServed(kIvanovScan, kIvanovJson);
  std::vector<std::future<std::vector<std::string>>> pollers;
  std::atomic<bool> polling{true};
  for (int i = 0; i < 4; ++i) {
    pollers.push_back(std::async(std::launch::async, [&] {
      std::vector<std::string> statuses;
      std::unique_ptr<testing::HttpConnection> connection;
      while (polling) {
        const std::string answer = testing::GetAnswerKeptAlive(connection, Port(), "/data");
        statuses.push_back(answer.substr(0, answer.find("\r\n")));
      }
      return statuses;
    }));
  }

  Sim("unplug");
  EXPECT_TRUE(console_->WaitForStderr(R"(Barcode scanner read error: "device disconnected")", 5s))
      << console_->Stderr();
  EXPECT_TRUE(console_->WaitForStderr(
      R"(Barcode scanner read error: "open scanner.tty: No such file or directory")", 5s));
  EXPECT_EQ(Body(Get("/readers")), R"([{"name":"scanner","card":true}])");  // listed for good

  Sim("replug");
  // Read once the port is open again and the last scan's window is over.
  ScanUntilServed("enp 9876543210987654",
                  R"("policyType":"ENP","policyNumber":"9876543210987654")");
  polling = false;
  for (auto& poller : pollers) {
    const auto statuses = poller.get();
    EXPECT_FALSE(statuses.empty());
    for (const std::string& status : statuses) {
      EXPECT_THAT(status, ::testing::AnyOf("HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found"));
    }
  }
  EXPECT_TRUE(console_->Running());
}

// The wall clock stepped a day forward and a day back under the running
// service (libfaketime, the steady clock left alone): a scan is still
// served for its five seconds, a new scan is taken at once, and only the
// log entries' times follow the wall clock.
TEST_F(ScannerConsoleTest, TheWallClockSteppedMovesOnlyTheLogEntriesTimes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "libfaketime cannot come before the sanitizer runtime";
#elif !defined(TAVRO_LIBFAKETIME)
  GTEST_SKIP() << "libfaketime is not installed (Debian package libfaketime)";
#else
  const std::filesystem::path offset = dir_ / "faketime";
  testing::WriteFile(offset, "+0");
  StartSimulator();
  StartConsole("scanner.tty", "",
               {{"LD_PRELOAD", TAVRO_LIBFAKETIME},
                {"FAKETIME_TIMESTAMP_FILE", offset.string()},
                {"FAKETIME_NO_CACHE", "1"},
                {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}});
  // The date a log entry made now bears, the wall clock moved by `days`.
  const auto date = [](int days) {
    const auto when = std::chrono::system_clock::now() + std::chrono::days(days);
    return fmt::format("{:%Y/%m/%d}", fmt::localtime(std::chrono::system_clock::to_time_t(when)));
  };
  // Sends a burst too short to be a scan and gives the date of its entry.
  const auto entryDate = [&](const std::string& hex, const std::string& text) {
    Sim("raw " + hex);
    const std::string line = "Incorrect reading data: \"" + text + "\"";
    EXPECT_TRUE(console_->WaitForStderr(line, 5s)) << console_->Stderr();
    const std::string err = console_->Stderr();
    const auto at = err.rfind(line);
    return at == std::string::npos || at < 20 ? std::string() : err.substr(at - 20, 10);
  };

  ScanUntilServed(kIvanovScan, kIvanovJson);
  testing::WriteFile(offset, "+1d");
  EXPECT_THAT(Get("/data"), ::testing::HasSubstr(kIvanovJson));
  EXPECT_EQ(entryDate("31 32 33", "123"), date(1));

  testing::WriteFile(offset, "-1d");
  // Taken within seconds: a repeat window on the wall clock would last a day.
  ScanUntilServed("enp 9876543210987654",
                  R"("policyType":"ENP","policyNumber":"9876543210987654")");
  EXPECT_EQ(entryDate("35 36", "56"), date(-1));
#endif
}

TEST_F(ScannerConsoleTest, ThePortIsHeldForOneProgramOnly) {
  StartSimulator();
  StartConsole();
  ASSERT_FALSE(WaitFor("/readers", "HTTP/1.1 200", 5s).empty());
  // A second service on the same port gets no share of it.
  auto first = console_.Release();
  StartConsole();
  EXPECT_TRUE(console_->WaitForStderr(
      R"(Barcode scanner read error: "open scanner.tty: in use by another program")", 5s))
      << console_->Stderr();
  EXPECT_EQ(Get("/readers").substr(0, 22), "HTTP/1.1 404 Not Found");
}

TEST_F(ScannerConsoleTest, PagesOnAWebSocketGetEachScanWhenItAppears) {
  StartSimulator();
  StartConsole("scanner.tty", R"("use_ws": true)");
  testing::WsPage page(Port());
  ASSERT_TRUE(page.Open()) << page.Answer();
  page.SendText(R"({"type":"readers"})");
  EXPECT_EQ(page.ReadMessage(8s), R"({"type":"readers","data":[{"name":"scanner","card":true}]})"
                                  "\n");
  const std::string data = R"({"type":"data","data":)" + kIvanovJson + "}\n";
  // Scans within 1.5 s of the start are dropped: again until one is pushed
  // (within a push period).
  std::optional<std::string> pushed;
  const auto sent = sim_->ScanUntil(kIvanovScan, [&] {
    pushed = page.ReadMessage(4s);
    return pushed.has_value();
  });
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(pushed, data);
  // It expires after five seconds without a word; the same barcode scanned
  // again is news again.
  EXPECT_EQ(page.ReadMessage(7s), std::nullopt);
  Sim(kIvanovScan);
  EXPECT_EQ(page.ReadMessage(8s), data);
}

}  // namespace
}  // namespace tavro

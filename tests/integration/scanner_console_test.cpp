#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "encoder.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/sample_scan.hpp"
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
  void TearDown() override {
    if (sim_) {
      sim_->CloseStdin();
    }
  }

  void StartSimulator() {
    sim_ = std::make_unique<testing::Process>(
        std::vector<std::string>{TAVRO_SCANNER_SIM_PATH, "--link", "scanner.tty"}, dir_.path());
    ASSERT_TRUE(sim_->WaitForStdout("serial_port: /dev/pts/", 10s)) << sim_->Stderr();
  }

  // Runs a simulator command and waits for its answer.
  void Sim(const std::string& command) {
    const std::size_t answers = Count(sim_->Stdout(), "ok\n") + Count(sim_->Stdout(), "error:");
    sim_->WriteStdin(command + "\n");
    const auto deadline = Clock::now() + 10s;
    while (Count(sim_->Stdout(), "ok\n") + Count(sim_->Stdout(), "error:") == answers) {
      ASSERT_LT(Clock::now(), deadline) << "no answer to " << command;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_THAT(sim_->Stdout(), Not(HasSubstr("error:"))) << command;
  }

  // `server`: further members of the "server" section.
  void StartConsole(const std::string& serialPort = "scanner.tty", const std::string& server = "") {
    const auto started = console_.Start(
        {.server = server, .sections = R"("device": {"serial_port": ")" + serialPort + R"("})"});
    ASSERT_TRUE(started) << started.error().message;
  }

  std::uint16_t Port() const { return console_.Port(); }

  std::string Get(const std::string& path) {
    return testing::MaskDate(
        testing::Exchange(Port(), "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  }

  static std::string Body(const std::string& response) {
    return response.substr(response.find("\r\n\r\n") + 4);
  }

  // Polls until the answer on `path` starts as given (and holds `content`);
  // the answer, or empty.
  std::string WaitFor(const std::string& path, const std::string& statusLine,
                      std::chrono::milliseconds timeout, const std::string& content = "") {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      std::string answer = Get(path);
      if (answer.starts_with(statusLine) && answer.find(content) != std::string::npos) {
        return answer;
      }
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  // Scans made within 1.5 s of the service's start are dropped.
  void PastTheStartWindow() { std::this_thread::sleep_until(console_.StartedAt() + 1700ms); }

  static std::size_t Count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos;
         at += needle.size()) {
      ++n;
    }
    return n;
  }

  testing::ServiceUnderTest console_{TAVRO_SCANNER_CONSOLE_PATH};
  const testing::TempDir& dir_ = console_.Dir();
  std::unique_ptr<testing::Process> sim_;
};

TEST_F(ScannerConsoleTest, AScanIsServedAsJsonForFiveSeconds) {
  StartSimulator();
  StartConsole();
  ASSERT_FALSE(WaitFor("/readers", "HTTP/1.1 200", 5s).empty());
  EXPECT_EQ(Body(Get("/readers")), R"([{"name":"scanner","card":true}])");
  PastTheStartWindow();

  Sim(kIvanovScan);
  const auto sent = Clock::now();
  const std::string answer = WaitFor("/data", "HTTP/1.1 200", 3s);
  ASSERT_FALSE(answer.empty()) << console_->Stderr();
  EXPECT_EQ(answer, testing::Json200(kIvanovJson));
  // Still there a little over four seconds after it was sent, gone a little
  // after five seconds past its decoding.
  std::this_thread::sleep_until(sent + 4200ms);
  EXPECT_EQ(Body(Get("/data")), kIvanovJson);
  EXPECT_FALSE(WaitFor("/data", "HTTP/1.1 404", 3s).empty());
  EXPECT_EQ(Body(Get("/data")), "\n");
}

TEST_F(ScannerConsoleTest, TheScannerIsListedOnlyOnceItsPortOpens) {
  StartConsole();
  EXPECT_TRUE(console_->WaitForStderr(
      R"(Barcode scanner read error: "open scanner.tty: No such file or directory")", 5s));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Get("/readers"),
            "HTTP/1.1 404 Not Found\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: "
            "1\r\n\r\n\n");
  StartSimulator();
  EXPECT_FALSE(WaitFor("/readers", "HTTP/1.1 200", 5s).empty());
  // Logged once, however many cycles failed before.
  EXPECT_EQ(Count(console_->Stderr(), "Barcode scanner read error:"), 1u);
}

TEST_F(ScannerConsoleTest, BadBurstsAreLogged) {
  StartSimulator();
  StartConsole();
  PastTheStartWindow();
  Sim("raw 31 32 33 0d 0a 9c");
  EXPECT_TRUE(console_->WaitForStderr(R"(Incorrect reading data: "123\r\n\x9c")", 5s))
      << console_->Stderr();
  Sim("raw " + std::string(40, '7'));  // 20 bytes of 0x77
  EXPECT_TRUE(console_->WaitForStderr(R"(Decode error: "Unknown policy type")", 5s))
      << console_->Stderr();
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

TEST_F(ScannerConsoleTest, ABurstEndsOnlyAfterHalfASecondOfSilence) {
  StartSimulator();
  StartConsole();
  PastTheStartWindow();
  const auto [head, tail] = IvanovHex(30);
  // 300 ms apart, the two pieces are one scan.
  Sim("split " + head + " 300 " + tail);
  const std::string answer = WaitFor("/data", "HTTP/1.1 200", 3s);
  ASSERT_FALSE(answer.empty()) << console_->Stderr();
  EXPECT_EQ(Body(answer), kIvanovJson);
  EXPECT_THAT(console_->Stderr(), Not(HasSubstr("Decode error")));

  // 700 ms apart, the first piece is a burst of its own (the second then
  // falls within the repeat window and is dropped without a word). The
  // service pauses 500 ms after each burst and reads what came meanwhile at
  // once, so the first piece must arrive while it reads: a one-byte burst
  // shows when its pause ends.
  std::this_thread::sleep_for(2s);
  Sim("raw 78");
  ASSERT_TRUE(console_->WaitForStderr(R"(Incorrect reading data: "x")", 5s));
  std::this_thread::sleep_for(650ms);
  Sim("split " + head + " 700 " + tail);
  EXPECT_TRUE(console_->WaitForStderr(
      R"(Decode error: "OMS20 barcode too short: 30 bytes, 65 needed")", 5s))
      << console_->Stderr();
}

TEST_F(ScannerConsoleTest, AnUnpluggedScannerWorksAgainWhenPluggedBackIn) {
  StartSimulator();
  StartConsole();
  PastTheStartWindow();
  Sim(kIvanovScan);
  ASSERT_FALSE(WaitFor("/data", "HTTP/1.1 200", 3s).empty()) << console_->Stderr();

  Sim("unplug");
  EXPECT_TRUE(console_->WaitForStderr(R"(Barcode scanner read error: "device disconnected")", 5s))
      << console_->Stderr();
  EXPECT_TRUE(console_->WaitForStderr(
      R"(Barcode scanner read error: "open scanner.tty: No such file or directory")", 5s));
  EXPECT_EQ(Body(Get("/readers")), R"([{"name":"scanner","card":true}])");  // listed for good

  Sim("replug");
  std::this_thread::sleep_for(2s);  // reopened, and past the repeat window
  Sim("enp 9876543210987654");
  EXPECT_FALSE(WaitFor("/data", "HTTP/1.1 200", 3s,
                       R"("policyType":"ENP","policyNumber":"9876543210987654")")
                   .empty())
      << console_->Stderr();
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
  Sim(kIvanovScan);
  EXPECT_EQ(page.ReadMessage(8s), data);
  // It expires after five seconds without a word; the same barcode scanned
  // again is news again.
  EXPECT_EQ(page.ReadMessage(7s), std::nullopt);
  Sim(kIvanovScan);
  EXPECT_EQ(page.ReadMessage(8s), data);
}

}  // namespace
}  // namespace tavro

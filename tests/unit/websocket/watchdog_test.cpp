#include "websocket/watchdog.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavro::websocket {
namespace {

using namespace std::chrono_literals;

class CountingTransport final : public http::Transport {
 public:
  std::size_t ReadSome(boost::asio::mutable_buffer, boost::system::error_code&) override {
    return 0;
  }
  std::size_t WriteSome(boost::asio::const_buffer, boost::system::error_code&) override {
    return 0;
  }
  void Shutdown() override { ++shutdowns; }
  void Close() override {}
  bool PeerClosed() override { return false; }

  std::atomic<int> shutdowns{0};
};

TEST(WriteWatchdogTest, ShutsDownOnlyWritesThatOutliveTheirLimit) {
  WriteWatchdog watchdog;
  CountingTransport slow;
  CountingTransport quick;
  {
    WriteWatchdog::Guard slowGuard(watchdog, slow, 20ms);
    { WriteWatchdog::Guard quickGuard(watchdog, quick, 10s); }
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         slow.shutdowns == 0 && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(slow.shutdowns, 1);
  EXPECT_EQ(quick.shutdowns, 0);
}

TEST(ExpireWritesTest, ShutsDownWhatIsDueAndTellsTheNextDeadline) {
  const WriteDeadline t0{std::chrono::seconds(1000)};
  const WriteDeadline none = WriteDeadline::max();
  struct Case {
    const char* what;
    std::vector<std::chrono::milliseconds> limits;  // the armed writes' deadlines after t0
    std::chrono::milliseconds now;                  // after t0
    std::vector<int> shutDown;                      // per write
    WriteDeadline next;
  };
  const Case cases[] = {
      {"nothing armed", {}, 0ms, {}, none},
      {"none due yet", {10ms, 5ms}, 4ms, {0, 0}, t0 + 5ms},
      {"a deadline is due when it comes", {10ms, 5ms}, 5ms, {0, 1}, t0 + 10ms},
      {"all due", {10ms, 5ms}, 10ms, {1, 1}, none},
      {"long past", {1ms}, 1h, {1}, none},
      {"equal deadlines go together", {7ms, 7ms, 9ms}, 7ms, {1, 1, 0}, t0 + 9ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<CountingTransport>> transports;
    ArmedWrites armed;
    for (std::size_t i = 0; i < c.limits.size(); ++i) {
      transports.push_back(std::make_unique<CountingTransport>());
      armed[i + 1] = {t0 + c.limits[i], transports.back().get()};
    }
    EXPECT_EQ(ExpireWrites(armed, t0 + c.now), c.next);
    std::size_t left = 0;
    for (std::size_t i = 0; i < transports.size(); ++i) {
      EXPECT_EQ(transports[i]->shutdowns, c.shutDown[i]) << "write " << i;
      // A write shut down is forgotten, so it is never touched again.
      EXPECT_EQ(armed.contains(i + 1), c.shutDown[i] == 0) << "write " << i;
      left += c.shutDown[i] == 0;
    }
    EXPECT_EQ(armed.size(), left);
    // A second step at the same time touches nothing more.
    EXPECT_EQ(ExpireWrites(armed, t0 + c.now), c.next);
    for (std::size_t i = 0; i < transports.size(); ++i) {
      EXPECT_EQ(transports[i]->shutdowns, c.shutDown[i]) << "write " << i;
    }
  }
}

}  // namespace
}  // namespace tavro::websocket

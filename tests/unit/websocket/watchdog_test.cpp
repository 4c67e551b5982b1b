#include "websocket/watchdog.hpp"

#include <atomic>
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

TEST(WriteWatchdogTest, DisarmingWhileItWaitsIsSafe) {
  // Many short-lived writes from several threads while the watchdog waits on
  // their deadlines: none may be touched after it was disarmed.
  WriteWatchdog watchdog;
  std::vector<std::thread> writers;
  std::atomic<int> shutdowns{0};
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto transport = std::make_unique<CountingTransport>();
        {
          WriteWatchdog::Guard guard(watchdog, *transport, i % 2 == 0 ? 1ms : 1h);
          if (i % 50 == 0) {
            std::this_thread::sleep_for(20ms);
          }
        }
        shutdowns += transport->shutdowns;
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  EXPECT_GT(shutdowns, 0);  // the sleepers with 1 ms limits were caught
}

}  // namespace
}  // namespace tavro::websocket

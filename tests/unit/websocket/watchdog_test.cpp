#include "websocket/watchdog.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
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

// A steady clock that moves only when the test moves it. A pause ends once
// the clock has reached its end or its stop is asked for; the clock keeps the
// length of each pause begun.
class ManualClock {
 public:
  os::SteadyTime Time() {
    return {[this] {
              std::lock_guard lock(mutex_);
              return now_;
            },
            [this](std::stop_token stop, std::chrono::steady_clock::duration pause) {
              std::unique_lock lock(mutex_);
              const auto end = now_ + pause;
              pauses_.push_back(pause);
              changed_.notify_all();
              changed_.wait(lock, stop, [&] { return now_ >= end; });
            }};
  }

  void Advance(std::chrono::steady_clock::duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    changed_.notify_all();
  }

  // The pauses begun, once there are `count` of them (or after 10 s, with
  // those there are).
  std::vector<std::chrono::steady_clock::duration> Pauses(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return pauses_.size() >= count; });
    return pauses_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::vector<std::chrono::steady_clock::duration> pauses_;
};

using Pauses = std::vector<std::chrono::steady_clock::duration>;

TEST(WriteWatchdogTest, ShutsDownOnlyWritesThatOutliveTheirLimit) {
  ManualClock clock;
  CountingTransport slow;
  CountingTransport quick;
  {
    WriteWatchdog watchdog(clock.Time());
    WriteWatchdog::Guard slowGuard(watchdog, slow, 20ms);
    // The watchdog pauses until the first deadline.
    EXPECT_EQ(clock.Pauses(1), Pauses{20ms});
    { WriteWatchdog::Guard quickGuard(watchdog, quick, 10s); }
    clock.Advance(20ms);
    // Once the slow write is shut down, nothing is armed: an idle pause.
    EXPECT_EQ(clock.Pauses(2), (Pauses{20ms, 24h}));
    EXPECT_EQ(slow.shutdowns, 1);
  }
  EXPECT_EQ(quick.shutdowns, 0);
}

TEST(WriteWatchdogTest, AnEarlierDeadlineEndsThePauseAndALaterOneDoesNot) {
  ManualClock clock;
  CountingTransport first;
  CountingTransport later;
  CountingTransport earlier;
  WriteWatchdog watchdog(clock.Time());
  WriteWatchdog::Guard firstGuard(watchdog, first, 10s);
  ASSERT_EQ(clock.Pauses(1), Pauses{10s});
  WriteWatchdog::Guard laterGuard(watchdog, later, 20s);
  WriteWatchdog::Guard earlierGuard(watchdog, earlier, 2s);
  EXPECT_EQ(clock.Pauses(2), (Pauses{10s, 2s}));
  clock.Advance(2s);
  EXPECT_EQ(clock.Pauses(3), (Pauses{10s, 2s, 8s}));
  EXPECT_EQ(earlier.shutdowns, 1);
  EXPECT_EQ(first.shutdowns, 0);
  EXPECT_EQ(later.shutdowns, 0);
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

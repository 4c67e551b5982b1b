#include <condition_variable>
#include <future>
#include <mutex>
#include <pthread.h>
#include <stop_token>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "os/thread.hpp"

namespace tavro::os {
namespace {

// What the body saw of its own thread.
struct Seen {
  std::thread::id id;
  std::size_t stackSize = 0;
  int detachState = -1;
};

Seen LookAtThisThread() {
  Seen seen{std::this_thread::get_id()};
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &seen.stackSize);
    ::pthread_attr_getdetachstate(&attr, &seen.detachState);
    ::pthread_attr_destroy(&attr);
  }
  return seen;
}

// Fulfils its promise when it goes, so a test sees when the thread's body
// has been destroyed; a moved-from signal stays silent.
class GoneSignal {
 public:
  explicit GoneSignal(std::promise<void> gone) : gone_(std::move(gone)) {}
  GoneSignal(GoneSignal&& other) noexcept
      : gone_(std::move(other.gone_)), owner_(std::exchange(other.owner_, false)) {}
  GoneSignal& operator=(GoneSignal&&) = delete;
  ~GoneSignal() {
    if (owner_) {
      gone_.set_value();
    }
  }

 private:
  std::promise<void> gone_;
  bool owner_ = true;
};

TEST(StartThreadTest, RunsTheBodyOnADetachedThreadWithTheStackAsked) {
  constexpr std::size_t kStack = 512 * 1024;
  std::promise<Seen> seen;
  std::promise<void> gone;
  auto seenFuture = seen.get_future();
  auto goneFuture = gone.get_future();
  // The body is move-only: it owns a promise.
  auto started = StartThread(
      [seen = std::move(seen), signal = GoneSignal(std::move(gone))]() mutable {
        seen.set_value(LookAtThisThread());
      },
      kStack);
  ASSERT_TRUE(started.has_value()) << started.error().message;

  const Seen body = seenFuture.get();
  EXPECT_NE(body.id, std::this_thread::get_id());
  EXPECT_EQ(body.detachState, PTHREAD_CREATE_DETACHED);
  // The system may round the stack up to whole pages, never down, and
  // ThreadSanitizer adds room of its own; the default would be 8 MiB.
  EXPECT_GE(body.stackSize, kStack);
  EXPECT_LT(body.stackSize, 2 * kStack);
  goneFuture.get();  // the thread destroys its body when it is done
}

TEST(StartThreadTest, AFailureNamesTheCallAndDestroysTheBodyUnrun) {
  bool ran = false;
  std::promise<void> gone;
  auto goneFuture = gone.get_future();
  GoneSignal signal(std::move(gone));
  // Below PTHREAD_STACK_MIN: no thread can have so small a stack.
  auto started = StartThread([&ran, signal = std::move(signal)] { ran = true; }, 1);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, "pthread_attr_setstacksize: Invalid argument");
  EXPECT_EQ(goneFuture.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(ran);
}

// The owner's end stops the thread and waits for its body: after the
// destructor, the body has seen the stop and returned.
TEST(JoinedThreadTest, TheOwnersEndStopsTheBodyAndWaitsForIt) {
  constexpr std::size_t kStack = 512 * 1024;
  std::promise<Seen> seen;
  auto seenFuture = seen.get_future();
  bool stopSeen = false;
  {
    auto thread = JoinedThread::Start(
        [&stopSeen, seen = std::move(seen)](std::stop_token stop) mutable {
          seen.set_value(LookAtThisThread());
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          wake.wait(lock, stop, [] { return false; });
          stopSeen = stop.stop_requested();
        },
        kStack);
    ASSERT_TRUE(thread.has_value()) << thread.error().message;
    EXPECT_TRUE(thread->Started());
    const Seen body = seenFuture.get();
    EXPECT_NE(body.id, std::this_thread::get_id());
    EXPECT_GE(body.stackSize, kStack);
    EXPECT_LT(body.stackSize, 2 * kStack);
  }
  EXPECT_TRUE(stopSeen);
}

TEST(JoinedThreadTest, AFailedStartIsAnError) {
  bool ran = false;
  auto thread = JoinedThread::Start([&ran](std::stop_token) { ran = true; }, 1);
  ASSERT_FALSE(thread.has_value());
  EXPECT_EQ(thread.error().message, "pthread_attr_setstacksize: Invalid argument");
  EXPECT_FALSE(ran);
  EXPECT_FALSE(JoinedThread().Started());
}

}  // namespace
}  // namespace tavro::os

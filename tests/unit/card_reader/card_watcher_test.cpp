#include "card_reader/card_watcher.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace tavro::card_reader {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kNoService = "8010001d: Service not available.";
const std::string kNoReaders = "8010002e: Cannot find a smart card reader.";
const std::string kCancelled = "80100002: Command cancelled.";

constexpr std::uint32_t Events(std::uint32_t n) {
  return n << 16;
}
constexpr std::uint32_t kEmpty = pcsc::kStateEmpty;
constexpr std::uint32_t kPresent = pcsc::kStatePresent;
constexpr std::uint32_t kChanged = pcsc::kStateChanged;
const std::string kPnp = pcsc::kPnpNotification;

// One answer of a wait: the states it finds (a reader left out keeps the
// state it was waited on with), a timeout, or a failure; and the readers
// listed from then on, when that changes.
struct Wait {
  std::map<std::string, std::uint32_t> found = {};
  bool timeout = false;
  std::string failure = {};
  std::optional<std::vector<std::string>> readersAfter = {};
};

// The PC/SC of the watcher, answering its waits from a script. When the
// script is done it asks the watch to stop. With `blockUntilCancelled`, a
// wait instead lasts until it is cancelled, as a real one would, or until
// RunOut says that nothing will cancel it any more: then it has waited out
// its timeout. As pcsc-lite's, a cancel ends only a wait that has begun; one
// that comes before is lost.
class WatchedPcsc final : public pcsc::Api {
 public:
  std::vector<std::string> readers;  // none: the listing fails
  std::deque<std::string> establishFailures;
  std::deque<Wait> waits;
  std::stop_source end;
  bool blockUntilCancelled = false;
  // Run on the watch's thread: in each listing; as a wait is called, before
  // it has begun; once it has begun.
  std::function<void()> onList = [] {};
  std::function<void()> onCall = [] {};
  std::function<void()> onWait = [] {};

  int establishes = 0;
  int releases = 0;
  int lists = 0;
  int cancels = 0;
  int lostCancels = 0;                                // came when no wait had begun
  int timeouts = 0;                                   // waits that nothing cancelled
  std::vector<std::vector<pcsc::ReaderState>> asked;  // each wait's entries, as given

  model::Result<pcsc::ContextHandle> EstablishContext() override {
    std::lock_guard lock(mutex_);
    ++establishes;
    if (!establishFailures.empty()) {
      const std::string failure = establishFailures.front();
      establishFailures.pop_front();
      return model::Fail(failure);
    }
    open_ = ++lastHandle_;
    return lastHandle_;
  }

  model::Status ReleaseContext(pcsc::ContextHandle context) override {
    std::lock_guard lock(mutex_);
    ++releases;
    EXPECT_EQ(open_, context) << "released a context that is not open";
    open_.reset();
    return {};
  }

  model::Result<std::vector<std::string>> ListReaders(pcsc::ContextHandle context) override {
    onList();
    std::lock_guard lock(mutex_);
    ++lists;
    EXPECT_EQ(open_, context);
    if (readers.empty()) {
      return model::Fail(kNoReaders);
    }
    return readers;
  }

  model::Result<pcsc::Connection> Connect(pcsc::ContextHandle, const std::string&) override {
    ADD_FAILURE() << "the watcher connected";
    return model::Fail("not expected");
  }
  model::Result<std::size_t> Transmit(pcsc::CardHandle, pcsc::Protocol,
                                      std::span<const std::uint8_t>,
                                      std::span<std::uint8_t>) override {
    ADD_FAILURE() << "the watcher transmitted";
    return model::Fail("not expected");
  }
  model::Status Disconnect(pcsc::CardHandle) override {
    ADD_FAILURE() << "the watcher disconnected";
    return model::Fail("not expected");
  }
  model::Result<pcsc::Begun> BeginTransaction(pcsc::CardHandle) override {
    ADD_FAILURE() << "the watcher began a transaction";
    return model::Fail("not expected");
  }
  model::Status EndTransaction(pcsc::CardHandle) override {
    ADD_FAILURE() << "the watcher ended a transaction";
    return model::Fail("not expected");
  }

  model::Result<bool> GetStatusChange(pcsc::ContextHandle context, milliseconds timeout,
                                      std::span<pcsc::ReaderState> states) override {
    onCall();
    std::unique_lock lock(mutex_);
    EXPECT_EQ(open_, context) << "waited on a context that is not open";
    EXPECT_EQ(timeout, kWatchTimeout);
    asked.emplace_back(states.begin(), states.end());
    if (blockUntilCancelled) {
      waiting_ = true;
      changed_.notify_all();
      lock.unlock();
      onWait();
      lock.lock();
      changed_.wait(lock, [this] { return cancelled_ || runOut_; });
      waiting_ = false;
      if (!std::exchange(cancelled_, false)) {
        ++timeouts;
        return false;
      }
      return model::Fail(kCancelled);
    }
    if (waits.empty()) {
      lock.unlock();
      end.request_stop();  // cancels this wait through the watcher
      return false;
    }
    const Wait wait = waits.front();
    waits.pop_front();
    if (wait.readersAfter) {
      readers = *wait.readersAfter;
    }
    if (!wait.failure.empty()) {
      return model::Fail(wait.failure);
    }
    if (wait.timeout) {
      return false;
    }
    for (pcsc::ReaderState& state : states) {
      const auto found = wait.found.find(state.reader);
      state.eventState = found == wait.found.end() ? state.currentState : found->second;
    }
    return true;
  }

  model::Status Cancel(pcsc::ContextHandle context) override {
    std::lock_guard lock(mutex_);
    ++cancels;
    EXPECT_EQ(open_, context) << "cancelled a context that is not open";
    if (waiting_) {
      cancelled_ = true;
    } else {
      ++lostCancels;
    }
    changed_.notify_all();
    return {};
  }

  void AwaitWaiting() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_; });
  }

  // Waits until a cancel has been lost, or nothing will cancel any more.
  void AwaitLostCancel() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return lostCancels > 0 || runOut_; });
  }

  // Nothing will cancel a wait from now on: one in progress, or to come,
  // runs out its timeout.
  void RunOut() {
    std::lock_guard lock(mutex_);
    runOut_ = true;
    changed_.notify_all();
  }

  bool ContextOpen() const {
    std::lock_guard lock(mutex_);
    return open_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false;
  bool cancelled_ = false;
  bool runOut_ = false;
  pcsc::ContextHandle lastHandle_ = 500;
  std::optional<pcsc::ContextHandle> open_;
};

// The names and states a wait was given.
std::vector<std::pair<std::string, std::uint32_t>> Given(
    const std::vector<pcsc::ReaderState>& entries) {
  std::vector<std::pair<std::string, std::uint32_t>> given;
  for (const auto& entry : entries) {
    given.emplace_back(entry.reader, entry.currentState);
  }
  return given;
}

class CardWatcherTest : public ::testing::Test {
 protected:
  // Runs the watch on the test's thread until the script is done.
  void RunScript() {
    watcher_.Run(pcsc_.end.get_token(), [this] { ++notices_; });
    EXPECT_FALSE(pcsc_.ContextOpen()) << "the watch left its context open";
  }

  WatchedPcsc pcsc_;
  std::vector<milliseconds> pauses_;
  CardWatcher watcher_{pcsc_,
                       [this](std::stop_token, milliseconds delay) { pauses_.push_back(delay); }};
  int notices_ = 0;
};

// The first wait, from no knowledge, finds where the watch starts (news as
// well); the second tells a change when what a page can see differs.
TEST_F(CardWatcherTest, TellsOnlyChangesAPageCanSee) {
  const struct {
    const char* name;
    std::uint32_t before;
    std::uint32_t after;
    bool told;
  } cases[] = {
      {"a card inserted", kEmpty, kPresent | kChanged | Events(1), true},
      {"a card removed", kPresent | Events(1), kEmpty | kChanged | Events(2), true},
      {"a card swapped between two waits", kPresent | Events(1), kPresent | kChanged | Events(3),
       true},
      {"a mute card inserted", kEmpty, kPresent | pcsc::kStateMute | kChanged | Events(1), true},
      {"the reader unavailable", kEmpty, pcsc::kStateUnavailable | kChanged, true},
      {"a connect of our own", kPresent | Events(1),
       kPresent | pcsc::kStateInUse | kChanged | Events(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedPcsc pcsc;
    pcsc.readers = {"A"};
    pcsc.waits = {Wait{.found = {{"A", c.before}, {kPnp, Events(1)}}},
                  Wait{.found = {{"A", c.after}}}};
    int notices = 0;
    CardWatcher watcher(pcsc, [](std::stop_token, milliseconds) { ADD_FAILURE() << "paused"; });
    watcher.Run(pcsc.end.get_token(), [&] { ++notices; });

    EXPECT_EQ(notices, c.told ? 2 : 1);
    // Each wait starts from what the one before found, without the mark.
    ASSERT_EQ(pcsc.asked.size(), 3u);
    EXPECT_THAT(Given(pcsc.asked[0]), ElementsAre(std::pair{"A", 0u}, std::pair{kPnp, 0u}));
    EXPECT_THAT(Given(pcsc.asked[1]),
                ElementsAre(std::pair{"A", c.before & ~kChanged}, std::pair{kPnp, Events(1)}));
    EXPECT_THAT(Given(pcsc.asked[2]),
                ElementsAre(std::pair{"A", c.after & ~kChanged}, std::pair{kPnp, Events(1)}));
    EXPECT_EQ(pcsc.lists, 1);
  }
}

TEST_F(CardWatcherTest, TimeoutsTellNothingAndListNothing) {
  pcsc_.readers = {"A"};
  pcsc_.waits = {Wait{.found = {{"A", kEmpty}}}, Wait{.timeout = true}, Wait{.timeout = true}};
  RunScript();
  EXPECT_EQ(notices_, 1);
  EXPECT_EQ(pcsc_.asked.size(), 4u);
  EXPECT_EQ(pcsc_.lists, 1);
  EXPECT_THAT(pauses_, IsEmpty());
}

// A reader plugged in or out changes the list's own entry: the readers are
// listed again, known ones keep their state and a new one starts unaware.
TEST_F(CardWatcherTest, FollowsReadersAddedAndRemoved) {
  pcsc_.readers = {"A"};
  pcsc_.waits = {
      Wait{.found = {{"A", kEmpty}, {kPnp, Events(1)}}},
      Wait{.found = {{kPnp, kChanged | Events(2)}}, .readersAfter = {{"A", "B"}}},
      Wait{.found = {{"B", kPresent | Events(1)}}},
      Wait{.found = {{"A", pcsc::kStateUnknown | kChanged}, {kPnp, kChanged | Events(1)}},
           .readersAfter = {{"B"}}},
  };
  RunScript();

  ASSERT_EQ(pcsc_.asked.size(), 5u);
  EXPECT_THAT(Given(pcsc_.asked[2]),
              ElementsAre(std::pair{"A", kEmpty}, std::pair{"B", 0u}, std::pair{kPnp, Events(2)}));
  EXPECT_THAT(Given(pcsc_.asked[4]),
              ElementsAre(std::pair{"B", kPresent | Events(1)}, std::pair{kPnp, Events(1)}));
  EXPECT_EQ(pcsc_.lists, 3);
  // The start; the list grew; the new reader's card; the list shrank.
  EXPECT_EQ(notices_, 4);
}

// With no reader at all, the reader list is still watched (pcsc-lite's
// first wait then lasts until a reader comes); the first reader plugged in
// is a change.
TEST_F(CardWatcherTest, WithoutReadersWatchesTheList) {
  pcsc_.waits = {
      Wait{.timeout = true},
      Wait{.found = {{kPnp, kChanged | Events(1)}}, .readersAfter = {{"A"}}},
  };
  RunScript();
  ASSERT_EQ(pcsc_.asked.size(), 3u);
  EXPECT_THAT(Given(pcsc_.asked[0]), ElementsAre(std::pair{kPnp, 0u}));
  EXPECT_THAT(Given(pcsc_.asked[2]), ElementsAre(std::pair{"A", 0u}, std::pair{kPnp, Events(1)}));
  EXPECT_EQ(notices_, 1);
}

// A system that cannot be watched (pcscd gone, a library without the
// function) is logged once per outage and tried again after pauses that
// double up to a ceiling; a wait that works starts the pauses over. What
// changed while nobody watched is told when the watch is back.
TEST_F(CardWatcherTest, FailuresAreLoggedOnceAndRetriedLessAndLessOften) {
  testing::LogCapture log;
  pcsc_.readers = {"A"};
  pcsc_.establishFailures.assign(7, kNoService);
  pcsc_.waits = {
      Wait{.found = {{"A", kEmpty}}},
      Wait{.failure = kNoService},
      Wait{.found = {{"A", kPresent | Events(1)}}},
  };
  RunScript();

  EXPECT_THAT(pauses_, ElementsAre(milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                   milliseconds(8000), milliseconds(16000), milliseconds(30000),
                                   milliseconds(30000), milliseconds(1000)));
  const std::string line = "Card watcher error: \"" + kNoService + "\"";
  EXPECT_THAT(log.Messages(), ElementsAre(line, line));
  EXPECT_EQ(pcsc_.establishes, 9);
  EXPECT_EQ(pcsc_.releases, 2);
  // The second context starts unaware, and of what it finds only the card
  // inserted meanwhile is told.
  EXPECT_THAT(Given(pcsc_.asked[2]), ElementsAre(std::pair{"A", 0u}, std::pair{kPnp, 0u}));
  EXPECT_EQ(notices_, 2);
}

// A system whose waits end at once without a change (a stub of PC/SC)
// would have the watch ask again and again: it is a failure like others.
TEST_F(CardWatcherTest, AWaitThatEndsWithoutAChangeIsAFailure) {
  testing::LogCapture log;
  pcsc_.readers = {"A"};
  pcsc_.waits = {Wait{.found = {{"A", kEmpty}}}, Wait{}, Wait{}};
  RunScript();
  EXPECT_THAT(pauses_, ElementsAre(milliseconds(1000), milliseconds(2000)));
  EXPECT_THAT(log.Messages(),
              ElementsAre("Card watcher error: \"PC/SC ended a wait without a change\""));
  EXPECT_EQ(notices_, 1);
}

// A stop cancels the wait in progress rather than waiting out its timeout,
// and the context is released.
TEST_F(CardWatcherTest, StopEndsAWaitAtOnce) {
  WatchedPcsc pcsc;
  pcsc.readers = {"A"};
  pcsc.blockUntilCancelled = true;
  CardWatcher watcher(pcsc, [](std::stop_token stop, milliseconds) {
    EXPECT_TRUE(stop.stop_requested()) << "paused while running";
  });
  watcher.Start([] { ADD_FAILURE() << "told a change"; });
  pcsc.AwaitWaiting();
  watcher.Stop();
  EXPECT_GE(pcsc.cancels, 1);
  EXPECT_EQ(pcsc.establishes, 1);
  EXPECT_EQ(pcsc.releases, 1);
  // Stopped for good: a later start does nothing.
  watcher.Start([] {});
  EXPECT_EQ(pcsc.establishes, 1);
}

// A stop ends the watch at once wherever it lands: no wait begins after
// it, and a wait that has begun, or is about to, is cancelled rather than
// left to run out its 5 s. The stop comes from another thread, as a
// service's does, and once it has been asked nothing else cancels.
TEST(CardWatcherStopTest, EndsTheWatchWithoutWaitingOutATimeout) {
  enum class At { Listing, Call, Wait };
  const struct {
    const char* name;
    At at;
    std::size_t waitsCalled;
  } cases[] = {
      {"after the watch's check, while it lists the readers", At::Listing, 0},
      {"as the wait is called, before PC/SC has begun it", At::Call, 1},
      {"in the wait", At::Wait, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedPcsc pcsc;
    pcsc.readers = {"A"};
    pcsc.blockUntilCancelled = true;
    std::jthread stopper;
    const auto stopFromAnotherThread = [&] {
      stopper = std::jthread([&] {
        pcsc.end.request_stop();
        pcsc.RunOut();
      });
    };
    switch (c.at) {
      case At::Listing:
        pcsc.onList = [&] {
          stopFromAnotherThread();
          stopper.join();
        };
        break;
      case At::Call:
        pcsc.onCall = [&] {
          stopFromAnotherThread();
          pcsc.AwaitLostCancel();  // the stop's first cancel comes too early
        };
        break;
      case At::Wait:
        pcsc.onWait = stopFromAnotherThread;
        break;
    }
    CardWatcher watcher(pcsc, [](std::stop_token, milliseconds) { ADD_FAILURE() << "paused"; });
    watcher.Run(pcsc.end.get_token(), [] { ADD_FAILURE() << "told a change"; });
    stopper = {};

    EXPECT_EQ(pcsc.asked.size(), c.waitsCalled);
    EXPECT_EQ(pcsc.timeouts, 0) << "a wait ran out its timeout";
    EXPECT_EQ(pcsc.establishes, 1);
    EXPECT_FALSE(pcsc.ContextOpen());
  }
}

}  // namespace
}  // namespace tavro::card_reader

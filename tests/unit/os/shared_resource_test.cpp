#include "os/shared_resource.hpp"

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavro::os {
namespace {

// What became of the fake handles: how often each was closed, and whether
// one was closed while a call was using it.
struct Handles {
  std::map<int, int> closes;
  std::atomic<int> inUse{0};
  bool closedInUse = false;
};
Handles* handles = nullptr;

struct CountedTraits {
  using Handle = int;
  static constexpr int kEmpty = -1;
  static bool IsValid(int handle) noexcept { return handle >= 0; }
  static void Close(int handle) noexcept {
    ++handles->closes[handle];
    handles->closedInUse = handles->closedInUse || handles->inUse > 0;
  }
};
using Shared = SharedResource<CountedTraits>;

class SharedResourceTest : public ::testing::Test {
 protected:
  SharedResourceTest() { handles = &handles_; }
  ~SharedResourceTest() override { handles = nullptr; }

  Handles handles_;
};

// Every order in which two calls and a close can take, use and drop their
// shares: the handle closes exactly once, when the last share goes.
TEST_F(SharedResourceTest, ClosesWhenTheLastShareGoes) {
  struct Step {
    std::string op;  // "borrow N", "drop N" (call N lets go), "close"
    int closesAfter;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"no call in progress: at once", {{"close", 1}, {"borrow 1", 1}}},
      {"a call in progress: when it ends",
       {{"borrow 1", 0}, {"close", 0}, {"drop 1", 1}, {"borrow 2", 1}}},
      {"a call that ends before the close: at the close",
       {{"borrow 1", 0}, {"drop 1", 0}, {"close", 1}}},
      {"two calls: when the later one ends",
       {{"borrow 1", 0}, {"borrow 2", 0}, {"close", 0}, {"drop 1", 0}, {"drop 2", 1}}},
      {"closed twice: once", {{"borrow 1", 0}, {"close", 0}, {"close", 0}, {"drop 1", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    handles_.closes.clear();
    {
      Shared shared{UniqueResource<CountedTraits>(7)};
      std::map<std::string, Shared::Share> calls;
      bool closed = false;
      for (const Step& step : c.steps) {
        SCOPED_TRACE(step.op);
        if (step.op == "close") {
          // The closer's share is the handle itself while any is open.
          const Shared::Share closing = shared.Close();
          EXPECT_EQ(closing != nullptr, !closed);
          if (closing) {
            EXPECT_EQ(closing->get(), 7);
          }
          closed = true;
        } else if (step.op.starts_with("borrow")) {
          auto& share = calls[step.op.substr(7)];
          share = shared.Borrow();
          // A call finds the handle open until the close, and none after.
          EXPECT_EQ(share != nullptr, !closed);
          if (share) {
            EXPECT_EQ(share->get(), 7);
          }
        } else {
          calls.at(step.op.substr(5)).reset();
        }
        EXPECT_EQ(shared.Closed(), closed);
        EXPECT_EQ(handles_.closes[7], step.closesAfter);
      }
    }
    // The owner going closes what no step closed, and nothing twice.
    EXPECT_EQ(handles_.closes[7], 1);
  }
}

TEST_F(SharedResourceTest, AnEmptyOwnerLendsAndClosesNothing) {
  Shared none;
  EXPECT_TRUE(none.Closed());
  EXPECT_EQ(none.Borrow(), nullptr);
  EXPECT_EQ(none.Close(), nullptr);
  Shared invalid{UniqueResource<CountedTraits>(-1)};
  EXPECT_EQ(invalid.Borrow(), nullptr);
  EXPECT_TRUE(handles_.closes.empty());
}

// A close from another thread at any point of calls that run one after
// another, as the reader of a port and the one who closes it do: never
// under a call, and exactly once.
TEST_F(SharedResourceTest, ACloseRacingCallsNeitherClosesUnderOneNorLeavesItOpen) {
  for (int round = 0; round < 200; ++round) {
    handles_.closes.clear();
    Shared shared{UniqueResource<CountedTraits>(round)};
    std::atomic<bool> started{false};
    std::jthread caller([&] {
      while (true) {
        const Shared::Share share = shared.Borrow();
        started = true;
        if (!share) {
          return;
        }
        ++handles_.inUse;
        EXPECT_EQ(share->get(), round);
        --handles_.inUse;
      }
    });
    while (!started) {
      std::this_thread::yield();
    }
    shared.Close();
    caller.join();
    EXPECT_EQ(handles_.closes[round], 1) << "round " << round;
  }
  EXPECT_FALSE(handles_.closedInUse);
}

}  // namespace
}  // namespace tavro::os

#include "websocket/push.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/json_text.hpp"
#include "model/messages.hpp"
#include "os/thread.hpp"
#include "support/log_capture.hpp"
#include "unit/websocket/fakes.hpp"
#include "websocket/ticker.hpp"
#include "websocket/websocket.hpp"

namespace tavro::websocket {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const model::Policy kAnna{.Device = "CARD_READER",
                          .Card = "MHICard",
                          .Name = "Анна",
                          .Surname = "Петрова",
                          .Type = "OMS20",
                          .Number = "1234567890123456"};
const model::Policy kIvan{.Device = "BARCODE_SCANNER",
                          .Card = "card",
                          .Name = "Иван",
                          .Surname = "Иванов",
                          .Gender = 1,
                          .Type = "OMS10",
                          .Number = "7"};
const std::string kAnnaMessage =
    R"({"type":"data","data":{"device":"CARD_READER","card":"MHICard","name":"Анна",)"
    R"("surname":"Петрова","patronymic":"","birthDate":"","gender":0,"policyType":"OMS20",)"
    R"("policyNumber":"1234567890123456","policyIssueDate":"","insuranceAccountNumber":""}})"
    "\n";

// What the device holds during a pass: "A" (Anna), "B" (Ivan), "empty", or
// "error" (a failed read).
model::Result<model::Policy> DeviceState(const std::string& state) {
  if (state == "A") {
    return kAnna;
  }
  if (state == "B") {
    return kIvan;
  }
  if (state == "error") {
    return model::Fail("card removed");
  }
  return model::Policy{};
}

struct PageScript {
  int joinsBeforePass = 0;        // subscribed before this pass (0: the first)
  bool failing = false;           // every send to it fails
  int leavesBeforePass = -1;      // closes its end before this pass (-1: never)
  std::vector<std::string> gets;  // "A" or "B", in order
};

struct PushCase {
  std::string name;
  std::vector<std::string> passes;  // the device's state in each pass
  std::vector<PageScript> pages;
  int deviceReads;
};

class PushTest : public ::testing::TestWithParam<PushCase> {};

TEST_P(PushTest, SendsEachChangeOnceToEveryPage) {
  const PushCase& c = GetParam();
  testing::LogCapture log;
  fakes::Device device;
  fakes::Clock clock;
  Push push(device, clock.Time());
  std::vector<std::shared_ptr<fakes::Page>> pages;
  for (const PageScript& script : c.pages) {
    pages.push_back(std::make_shared<fakes::Page>(script.failing));
  }
  for (int pass = 0; pass < static_cast<int>(c.passes.size()); ++pass) {
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (c.pages[i].joinsBeforePass == pass) {
        push.addConnection(pages[i]);
      }
      if (c.pages[i].leavesBeforePass == pass) {
        pages[i]->gone = true;
      }
    }
    device.data = DeviceState(c.passes[pass]);
    push.sendMessageIfNecessary();
  }
  EXPECT_EQ(device.dataReads, c.deviceReads);
  std::size_t failing = 0;
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i));
    std::vector<std::string> expected;
    for (const std::string& state : c.pages[i].gets) {
      expected.push_back(state == "A" ? kAnnaMessage
                                      : model::json::ToJson(model::CardData{.Data = kIvan}) + "\n");
    }
    EXPECT_THAT(pages[i]->received, ElementsAreArray(expected));
    // A page whose send failed is closed once, after the walk, and dropped;
    // one that left, at the next pass.
    const bool left = c.pages[i].leavesBeforePass >= 0;
    EXPECT_EQ(pages[i]->closes, (c.pages[i].failing && !expected.empty()) || left ? 1 : 0);
    failing += c.pages[i].failing && !expected.empty() ? 1 : 0;
    dropped += (c.pages[i].failing && !expected.empty()) || left ? 1 : 0;
  }
  EXPECT_EQ(push.Subscribers(), pages.size() - dropped);
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>(failing, R"(Websocket message send error: "broken pipe")"));
}

INSTANTIATE_TEST_SUITE_P(
    Passes, PushTest,
    ::testing::ValuesIn(std::vector<PushCase>{
        {"NobodySubscribedNothingRead", {"A", "A"}, {}, 0},
        {"OnceWhileTheDataStays", {"A", "A", "A"}, {{.gets = {"A"}}}, 3},
        {"AbsentForAPassThenSentAgain", {"A", "empty", "A"}, {{.gets = {"A", "A"}}}, 3},
        {"AFailedReadCountsAsAbsent", {"A", "error", "A"}, {{.gets = {"A", "A"}}}, 3},
        {"EachChangeAtTheNextPass", {"A", "B", "B", "A"}, {{.gets = {"A", "B", "A"}}}, 4},
        {"NothingWhileThereIsNothing", {"empty", "error", "empty"}, {{.gets = {}}}, 3},
        {"ALatecomerGetsTheCurrentDataTheOthersNothing",
         {"A", "A", "A"},
         {{.gets = {"A"}}, {.joinsBeforePass = 2, .gets = {"A"}}},
         3},
        {"AFailedSendDropsThatPageOnlyAfterTheWalk",
         {"A", "B"},
         {{.failing = true, .gets = {"A"}}, {.gets = {"A", "B"}}, {.gets = {"A", "B"}}},
         2},
        {"AllPagesGone", {"A", "B"}, {{.failing = true, .gets = {"A"}}}, 1},
        // A page that left is dropped without a word at the next pass, with
        // or without a record to send: nothing else would notice it.
        {"APageThatLeftIsDroppedWhileThereIsNothing",
         {"empty", "empty"},
         {{.leavesBeforePass = 1, .gets = {}}},
         1},
        {"APageThatLeftGetsNothingMore",
         {"A", "B"},
         {{.leavesBeforePass = 1, .gets = {"A"}}, {.gets = {"A", "B"}}},
         2},
    }),
    [](const ::testing::TestParamInfo<PushCase>& tested) { return tested.param.name; });

TEST(TickerTest, TicksAtMultiplesOfThePeriodAndDropsTheMissedOnes) {
  struct Case {
    std::vector<std::chrono::seconds> work;  // how long each pass takes
    std::vector<std::chrono::seconds> starts;
  };
  const Case cases[] = {
      {{0s, 0s, 0s}, {3s, 6s, 9s}},
      {{1s, 2s, 0s}, {3s, 6s, 9s}},
      // Late by one tick: the next pass starts at once, then the beat resumes.
      {{4s, 0s, 0s}, {3s, 7s, 9s}},
      // Late by two ticks: one pass at once, the other missed tick dropped.
      {{7s, 0s, 0s}, {3s, 10s, 12s}},
      {{3s, 3s, 0s}, {3s, 6s, 9s}},
  };
  for (const Case& c : cases) {
    fakes::Clock clock;
    const os::SteadyTime time = clock.Time();
    Ticker ticker(time, TIMEOUT);
    std::vector<std::chrono::seconds> starts;
    for (const auto work : c.work) {
      ticker.Wait();
      starts.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.Elapsed()));
      clock.now += work;
    }
    EXPECT_EQ(starts, c.starts);
  }
}

TEST(ReadersWaitTest, AsksAtOnceThenEveryPeriodUntilThereIsAList) {
  using Readers = model::Result<std::vector<model::Reader>>;
  const std::vector<model::Reader> present = {{"ACS ACR38U 00 00", true}};
  struct Case {
    std::string name;
    std::deque<Readers> readers;  // one answer per tick
    bool failing;
    int leavesAfterReads;  // the page closes its end once the device was asked so often (-1: never)
    bool sent;
    std::chrono::seconds at;
    int reads;
  };
  const Case cases[] = {
      {"PresentAtOnce", {present}, false, -1, true, 0s, 1},
      {"AfterAnErrorAndAnEmptyList",
       {model::Fail("no PC/SC"), std::vector<model::Reader>{}, present},
       false,
       -1,
       true,
       6s,
       3},
      {"TheSendFails", {present}, true, -1, false, 0s, 1},
      // Let go at the next period, without a word, and the device is not
      // asked for it again; a page gone before it is asked at all is not
      // asked for.
      {"ThePageLeavesWhileNoReaderIsListed",
       {std::vector<model::Reader>{}, model::Fail("no PC/SC"), std::vector<model::Reader>{}},
       false,
       2,
       false,
       6s,
       2},
      {"ThePageHasLeftAlready", {present}, false, 0, false, 0s, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    fakes::Device device;
    device.readers = c.readers;
    fakes::Clock clock;
    const http::OriginRule origins("*");
    Front front(device, origins, clock.Time(), os::RealSteadyTime());
    fakes::Page page(c.failing);
    if (c.leavesAfterReads >= 0) {
      page.leaves = [&device, &c] { return device.readerReads >= c.leavesAfterReads; };
    }
    EXPECT_EQ(front.waitUntilSendReaders(page), c.sent);
    EXPECT_EQ(clock.Elapsed(), c.at);
    EXPECT_EQ(device.readerReads, c.reads);
    if (c.leavesAfterReads >= 0) {
      EXPECT_THAT(page.received, IsEmpty());
    } else {
      EXPECT_THAT(
          page.received,
          ElementsAre(R"({"type":"readers","data":[{"name":"ACS ACR38U 00 00","card":true}]})"
                      "\n"));
    }
    EXPECT_EQ(page.closes, c.sent ? 0 : 1);
    if (c.sent || c.leavesAfterReads >= 0) {
      EXPECT_THAT(log.Messages(), IsEmpty());
    } else {
      EXPECT_THAT(log.Messages(), ElementsAre(R"(Websocket message send error: "broken pipe")"));
    }
    // Waiting for readers does not subscribe the page.
    EXPECT_EQ(front.push().Subscribers(), 0u);
  }
}

// A page whose messages another thread may wait for.
class WaitedPage final : public Sender {
 public:
  model::Status Send(std::string_view text) override {
    std::lock_guard lock(mutex_);
    received_.emplace_back(text);
    arrived_.notify_all();
    return {};
  }
  void Close() override {}
  bool Gone() override { return false; }

  // The messages once there are `count`, or what came within `timeout`.
  std::vector<std::string> WaitFor(std::size_t count, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
    return received_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> received_;
};

// A pass asked for runs at once on the runner's thread, without waiting for
// the period: a page that has just subscribed gets the record now.
TEST(RequestedPassTest, RunsAtOnceWithoutThePeriod) {
  fakes::Device device;
  device.data = model::Policy{.Name = "Анна", .Type = "OMS20", .Number = "1"};
  fakes::Clock clock;
  Push push(device, clock.Time());
  const auto page = std::make_shared<WaitedPage>();
  push.addConnection(page);
  auto runner = os::JoinedThread::Start(
      [&push](std::stop_token stop) { push.RunRequestedPasses(stop); }, os::kSmallThreadStack);
  ASSERT_TRUE(runner) << runner.error().message;

  push.RequestPass();
  const auto received = page->WaitFor(1, 10s);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received.front(), model::json::ToJson(model::CardData{.Data = *device.data}) + "\n");
  EXPECT_EQ(clock.Elapsed(), 0s);
}

}  // namespace
}  // namespace tavro::websocket

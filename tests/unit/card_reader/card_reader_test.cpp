#include "card_reader/card_reader.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace tavro::card_reader {
namespace {

using model::Policy;
using model::Reader;
using tavro::testing::FromHex;
using tavro::testing::ToHex;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kNoService = "8010001d: Service not available.";
const std::string kNoReaders = "8010002e: Cannot find a smart card reader.";
const std::string kNoCard =
    "8010000c: The operation requires a smart card, but no smart card is "
    "currently in the device.";
const std::string kReadError = "Card read data error";

// A card: its answer to each command it knows; 6A 82 to any other.
using Card = std::map<std::string, std::string>;

// An MHI card holding a record of one field, gender 2.
const Card kMhiCard = {
    {"00 A4 04 0C 09 66 6F 6D 73 5F 72 6F 6F 74", "90 00"},
    {"00 A4 04 0C 07 46 4F 4D 53 5F 49 44", "90 00"},
    {"00 A4 02 0C 02 02 01", "90 00"},
    {"00 B0 00 00 03", "62 81 04 90 00"},
    {"00 B0 00 00 07", "62 81 04 5F 25 01 02 90 00"},
};

// An RK card whose record holds the surname А.
const Card kRkCard = {
    {"00 A4 04 00 09 A0 00 00 04 99 99 D6 43 20", "61 10"},
    {"00 B2 01 0C 00", "6C 06"},
    {"00 B2 01 0C 06", "70 04 DF 11 01 C0 90 00"},
};

// An RK card whose record can't be found: the final READ RECORD says 6A 83.
const Card kRkCardWithoutRecord = {
    {"00 A4 04 00 09 A0 00 00 04 99 99 D6 43 20", "61 10"},
    {"00 B2 01 0C 00", "6C 20"},
    {"00 B2 01 0C 20", "6A 83"},
};

const Card kUnknownCard = {};

using namespace std::chrono_literals;

// The PC/SC of a machine with readers and cards, scriptable call by call. It
// counts what a test checks and keeps track of connected cards and their
// transactions, so that no operation can leave one connected or held
// unnoticed, nor send a command outside a transaction. Two calls at once
// fail the test: the lock of the code under test must keep them apart (a
// begin parked for a test excepted). It also keeps the steady clock of the
// code under test, which stands still but for the first wait after a begin
// parked: that wait passes whole at once.
class FakePcsc final : public pcsc::Api {
 public:
  // Readers, in listing order, and the card in each (none when absent).
  std::vector<std::pair<std::string, std::optional<Card>>> readers;
  // Failures of the next calls of a kind, first first.
  std::deque<std::string> establishFailures;
  std::deque<std::string> listFailures;
  std::deque<std::string> connectFailures;
  // Commands whose transmit fails, with the failure.
  std::map<std::string, std::string> transmitFailures;
  // The outcomes of the next transactions' starts, first first; begun when
  // none is left.
  std::deque<model::Result<pcsc::Begun>> beginResults;
  // Whether a begin waits, as for another program's transaction, until
  // EndForeignTransaction.
  bool beginWaits = false;
  std::uint32_t protocol = 1;
  bool serviceRunning = true;
  bool emptyListingFails = true;

  int establishes = 0;
  int releases = 0;
  int lists = 0;
  std::vector<std::string> connects;  // reader names, in order
  int disconnects = 0;
  std::vector<std::size_t> receiveSizes;
  std::vector<std::string> transmitted;  // commands, in hexadecimal
  int begins = 0;
  // The calls on cards in order: "connect READER", "begin", the commands in
  // hexadecimal, "end", "disconnect".
  std::vector<std::string> cardCalls;

  std::size_t Connected() const { return open_.size(); }
  std::size_t Transactions() const { return transactions_.size(); }

  // The steady clock and pause of the code under test.
  os::SteadyTime Time() {
    return {[this] {
              std::lock_guard lock(mutex_);
              return now_;
            },
            [this](std::stop_token stop, std::chrono::steady_clock::duration d) {
              std::unique_lock lock(mutex_);
              changed_.wait(lock, stop, [this] { return advance_; });
              if (!stop.stop_requested()) {
                now_ += d;
                advance_ = false;
              }
            }};
  }
  std::chrono::steady_clock::duration Elapsed() {
    std::lock_guard lock(mutex_);
    return now_ - std::chrono::steady_clock::time_point{};
  }

  // Lets a parked begin go on, with `outcome`.
  void EndForeignTransaction(model::Result<pcsc::Begun> outcome) {
    std::lock_guard lock(mutex_);
    beginWaits = false;
    parkedOutcome_ = std::move(outcome);
    changed_.notify_all();
  }
  // Waits until `done` holds, for what another thread does; false after 10 s.
  bool Await(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, done);
  }

  std::size_t OpenContexts() const { return contexts_.size(); }

  model::Result<pcsc::ContextHandle> EstablishContext() override {
    Enter guard(*this);
    ++establishes;
    if (auto failure = Next(establishFailures)) {
      return model::Fail(*failure);
    }
    if (!serviceRunning) {
      return model::Fail(kNoService);
    }
    contexts_.insert(++lastHandle_);
    return lastHandle_;
  }

  model::Status ReleaseContext(pcsc::ContextHandle context) override {
    Enter guard(*this);
    ++releases;
    EXPECT_EQ(contexts_.erase(context), 1u) << "released an unknown context " << context;
    return {};
  }

  model::Result<std::vector<std::string>> ListReaders(pcsc::ContextHandle context) override {
    Enter guard(*this);
    ++lists;
    EXPECT_TRUE(contexts_.contains(context)) << "listed on a released context";
    if (auto failure = Next(listFailures)) {
      return model::Fail(*failure);
    }
    if (readers.empty() && emptyListingFails) {
      return model::Fail(kNoReaders);
    }
    std::vector<std::string> names;
    for (const auto& reader : readers) {
      names.push_back(reader.first);
    }
    return names;
  }

  model::Result<pcsc::Connection> Connect(pcsc::ContextHandle context,
                                          const std::string& name) override {
    Enter guard(*this);
    connects.push_back(name);
    cardCalls.push_back("connect " + name);
    EXPECT_TRUE(contexts_.contains(context)) << "connected on a released context";
    if (auto failure = Next(connectFailures)) {
      return model::Fail(*failure);
    }
    for (const auto& [reader, card] : readers) {
      if (reader == name && card) {
        open_[++lastHandle_] = &*card;
        return pcsc::Connection{lastHandle_, protocol};
      }
    }
    return model::Fail(kNoCard);
  }

  model::Result<std::size_t> Transmit(pcsc::CardHandle card, pcsc::Protocol,
                                      std::span<const std::uint8_t> command,
                                      std::span<std::uint8_t> response) override {
    Enter guard(*this);
    receiveSizes.push_back(response.size());
    transmitted.push_back(ToHex(command));
    cardCalls.push_back(ToHex(command));
    const auto it = open_.find(card);
    if (it == open_.end()) {
      ADD_FAILURE() << "transmit to a card that is not connected";
      return model::Fail("not connected");
    }
    EXPECT_TRUE(transactions_.contains(card)) << "a command outside a transaction";
    if (const auto failure = transmitFailures.find(ToHex(command));
        failure != transmitFailures.end()) {
      return model::Fail(failure->second);
    }
    const auto answer = it->second->find(ToHex(command));
    const auto bytes = FromHex(answer == it->second->end() ? "6A 82" : answer->second);
    std::ranges::copy(bytes, response.begin());
    return bytes.size();
  }

  model::Status Disconnect(pcsc::CardHandle card) override {
    Enter guard(*this);
    ++disconnects;
    cardCalls.push_back("disconnect");
    EXPECT_EQ(open_.erase(card), 1u) << "disconnected a card that is not connected";
    EXPECT_FALSE(transactions_.contains(card)) << "disconnected before the transaction ended";
    return {};
  }

  model::Result<pcsc::Begun> BeginTransaction(pcsc::CardHandle card) override {
    model::Result<pcsc::Begun> outcome = pcsc::Begun::kBegun;
    {
      Enter guard(*this);
      ++begins;
      cardCalls.push_back("begin");
      EXPECT_TRUE(open_.contains(card)) << "a transaction on a card that is not connected";
      EXPECT_FALSE(transactions_.contains(card)) << "a transaction begun twice";
      if (!beginResults.empty()) {
        outcome = beginResults.front();
        beginResults.pop_front();
      }
    }
    std::unique_lock lock(mutex_);
    if (beginWaits) {
      advance_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !beginWaits; });
      outcome = parkedOutcome_;
    }
    if (outcome && *outcome == pcsc::Begun::kBegun) {
      transactions_.insert(card);
    }
    changed_.notify_all();
    return outcome;
  }

  model::Status EndTransaction(pcsc::CardHandle card) override {
    Enter guard(*this);
    cardCalls.push_back("end");
    EXPECT_EQ(transactions_.erase(card), 1u) << "ended a transaction that was not begun";
    return {};
  }

  // The handler never waits for changes: its watcher does, on a context of
  // its own (card_watcher_test).
  model::Result<bool> GetStatusChange(pcsc::ContextHandle, std::chrono::milliseconds,
                                      std::span<pcsc::ReaderState>) override {
    ADD_FAILURE() << "the handler waited for a change";
    return model::Fail("not expected");
  }
  model::Status Cancel(pcsc::ContextHandle) override {
    ADD_FAILURE() << "the handler cancelled";
    return model::Fail("not expected");
  }

 private:
  // Fails the test when two PC/SC calls overlap; tells Await of each call.
  struct Enter {
    // Counted before the lock is taken, which would keep two calls apart.
    explicit Enter(FakePcsc& fake) : fake_(fake), counted_(Count(fake)), lock_(fake.mutex_) {}
    ~Enter() {
      fake_.inside_.fetch_sub(1);
      fake_.changed_.notify_all();
    }
    static bool Count(FakePcsc& fake) {
      EXPECT_EQ(fake.inside_.fetch_add(1), 0) << "two PC/SC calls at once";
      return true;
    }
    FakePcsc& fake_;
    bool counted_;
    std::unique_lock<std::mutex> lock_;
  };

  static std::optional<std::string> Next(std::deque<std::string>& failures) {
    if (failures.empty()) {
      return std::nullopt;
    }
    std::string failure = failures.front();
    failures.pop_front();
    return failure;
  }

  std::atomic<int> inside_{0};
  std::mutex mutex_;  // for the calls of another thread, and the clock
  std::condition_variable_any changed_;
  std::chrono::steady_clock::time_point now_{};
  bool advance_ = false;  // the next wait passes
  model::Result<pcsc::Begun> parkedOutcome_ = pcsc::Begun::kBegun;
  std::set<pcsc::CardHandle> transactions_;
  pcsc::ContextHandle lastHandle_ = 100;
  std::set<pcsc::ContextHandle> contexts_;
  std::map<pcsc::CardHandle, const Card*> open_;
};

class CardReaderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // No operation leaves a card connected, or held.
    EXPECT_EQ(pcsc_.Connected(), 0u);
    EXPECT_EQ(pcsc_.Transactions(), 0u);
    EXPECT_EQ(pcsc_.connects.size() - static_cast<std::size_t>(pcsc_.disconnects),
              FailedConnects());
  }

  // Connects that gave no card, so that nothing was to be disconnected.
  std::size_t FailedConnects() const { return failedConnects_; }
  void ExpectFailedConnects(std::size_t n) { failedConnects_ = n; }

  FakePcsc pcsc_;
  PcscContext context_{pcsc_, pcsc_.Time()};
  // Never started here, so it never pauses.
  CardWatcher watcher_{pcsc_, [](std::stop_token, std::chrono::milliseconds) {
                         ADD_FAILURE() << "the watcher ran";
                       }};
  CardReaderHandler handler_{context_, watcher_};

 private:
  std::size_t failedConnects_ = 0;
};

TEST_F(CardReaderTest, ReadsAnMhiCardInTheFirstReader) {
  pcsc_.readers = {{"Reader A", kMhiCard}, {"Reader B", std::nullopt}};
  for (int read = 0; read < 2; ++read) {
    const auto policy = handler_.GetData();
    ASSERT_TRUE(policy) << policy.error().message;
    EXPECT_EQ(*policy,
              (Policy{.Device = "CARD_READER", .Card = "MHICard", .Gender = 2, .Type = "OMS20"}));
  }
  EXPECT_EQ(pcsc_.establishes, 1);
  EXPECT_THAT(pcsc_.connects, ElementsAre("Reader A", "Reader A"));
  EXPECT_THAT(pcsc_.receiveSizes, ::testing::Each(RECEIVE_BUFFER_SIZE));
}

TEST_F(CardReaderTest, TheTypeThatReadTheLastCardIsTriedFirst) {
  pcsc_.readers = {{"Reader A", kMhiCard}};
  ASSERT_TRUE(handler_.GetData());
  pcsc_.transmitted.clear();
  ASSERT_TRUE(handler_.GetData());
  EXPECT_THAT(pcsc_.transmitted,
              ElementsAre("00 A4 04 0C 09 66 6F 6D 73 5F 72 6F 6F 74",
                          "00 A4 04 0C 07 46 4F 4D 53 5F 49 44", "00 A4 02 0C 02 02 01",
                          "00 B0 00 00 03", "00 B0 00 00 07"));

  // Another type of card: the MHI commands are tried first, and refused.
  pcsc_.readers = {{"Reader A", kRkCard}};
  pcsc_.transmitted.clear();
  const auto policy = handler_.GetData();
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_EQ(
      *policy,
      (Policy{.Device = "CARD_READER", .Card = "RKSberCard", .Surname = "А", .Type = "OMS20"}));
  EXPECT_EQ(pcsc_.transmitted.front(), "00 A4 04 0C 09 66 6F 6D 73 5F 72 6F 6F 74");
  pcsc_.transmitted.clear();
  ASSERT_TRUE(handler_.GetData());
  EXPECT_THAT(pcsc_.transmitted, ElementsAre("00 A4 04 00 09 A0 00 00 04 99 99 D6 43 20",
                                             "00 B2 01 0C 00", "00 B2 01 0C 06"));
}

TEST_F(CardReaderTest, ListsReadersWithTheCardOnlyWhereOneSits) {
  pcsc_.readers = {{"Reader A", std::nullopt}, {"Reader B", kMhiCard}};
  const auto readers = handler_.GetReaders();
  ASSERT_TRUE(readers) << readers.error().message;
  EXPECT_THAT(*readers, ElementsAre(Reader{"Reader A", false}, Reader{"Reader B", true}));
  // The empty reader's probe cost a renewal and a second connect.
  EXPECT_THAT(pcsc_.connects, ElementsAre("Reader A", "Reader A", "Reader B"));
  EXPECT_EQ(pcsc_.establishes, 2);
  EXPECT_EQ(pcsc_.releases, 1);
  ExpectFailedConnects(2);
}

// The first reader whose card reads wins; a policy card in the first reader
// means no command reaches any other.
TEST_F(CardReaderTest, ReadsTheFirstReaderWhoseCardReads) {
  const Policy mhi{.Device = "CARD_READER", .Card = "MHICard", .Gender = 2, .Type = "OMS20"};
  const Policy rk{.Device = "CARD_READER", .Card = "RKSberCard", .Surname = "А", .Type = "OMS20"};
  const struct {
    std::string what;
    std::optional<Card> first;
    std::optional<Card> second;
    std::optional<Policy> policy;  // none: "Card read data error"
    std::vector<std::string> connects;
    std::size_t failedConnects;
  } cases[] = {
      {"empty, then a card", std::nullopt, kMhiCard, mhi, {"Reader A", "Reader A", "Reader B"}, 2},
      {"a card of no known type, then a card",
       kUnknownCard,
       kRkCard,
       rk,
       {"Reader A", "Reader B"},
       0},
      {"two cards: the first wins", kMhiCard, kRkCard, mhi, {"Reader A"}, 0},
      {"both empty",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"Reader A", "Reader A", "Reader B", "Reader B"},
       4},
  };
  std::size_t failed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pcsc_.readers = {{"Reader A", c.first}, {"Reader B", c.second}};
    pcsc_.connects.clear();
    pcsc_.disconnects = 0;
    const auto policy = handler_.GetData();
    if (c.policy) {
      ASSERT_TRUE(policy) << policy.error().message;
      EXPECT_EQ(*policy, *c.policy);
    } else {
      ASSERT_FALSE(policy);
      EXPECT_EQ(policy.error().message, kReadError);
    }
    EXPECT_EQ(pcsc_.connects, c.connects);
    EXPECT_EQ(pcsc_.connects.size() - static_cast<std::size_t>(pcsc_.disconnects),
              c.failedConnects);
    EXPECT_EQ(pcsc_.Connected(), 0u);
    failed = c.failedConnects;
  }
  ExpectFailedConnects(failed);  // of the last case, which TearDown sees
}

TEST_F(CardReaderTest, CardsThatDoNotReadGiveOneError) {
  const struct {
    std::string what;
    Card card;
    std::map<std::string, std::string> transmitFailures;
    std::string error;
  } cases[] = {
      {"a card of no known type", kUnknownCard, {}, kReadError},
      {"a transmit failing mid-sequence",
       kMhiCard,
       {{"00 B0 00 00 03", "80100016: The action was cancelled by an SCardCancel request."}},
       kReadError},
      {"an error status handed over as card data", kRkCardWithoutRecord, {}, "TLV Invalid: null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pcsc_.readers = {{"Reader A", c.card}};
    pcsc_.transmitFailures = c.transmitFailures;
    const int disconnects = pcsc_.disconnects;
    const auto policy = handler_.GetData();
    ASSERT_FALSE(policy);
    EXPECT_EQ(policy.error().message, c.error);
    EXPECT_EQ(pcsc_.disconnects, disconnects + 1);
    EXPECT_EQ(pcsc_.Connected(), 0u);
  }
}

TEST_F(CardReaderTest, NoReaderListed) {
  pcsc_.readers = {};
  // A listing that succeeds with no name: no error for the list, one for the data.
  pcsc_.emptyListingFails = false;
  const auto readers = handler_.GetReaders();
  ASSERT_TRUE(readers) << readers.error().message;
  EXPECT_THAT(*readers, IsEmpty());
  EXPECT_EQ(handler_.GetData().error().message, kReadError);

  // pcsc-lite fails a listing when no reader is attached: an error for both.
  pcsc_.emptyListingFails = true;
  EXPECT_EQ(handler_.GetReaders().error().message, kNoReaders);
  EXPECT_EQ(handler_.GetData().error().message, kNoReaders);
  EXPECT_TRUE(pcsc_.connects.empty());
}

TEST_F(CardReaderTest, AListingFailingTwiceRenewsTheContextOnce) {
  pcsc_.readers = {{"Reader A", kMhiCard}};
  pcsc_.listFailures = {kNoService, "8010001e: The smart card resource manager has shut down."};
  const auto readers = handler_.GetReaders();
  ASSERT_FALSE(readers);
  EXPECT_EQ(readers.error().message, "8010001e: The smart card resource manager has shut down.");
  EXPECT_EQ(pcsc_.lists, 2);
  EXPECT_EQ(pcsc_.establishes, 2);
  EXPECT_EQ(pcsc_.releases, 1);

  pcsc_.listFailures = {kNoService, kNoService};
  const auto policy = handler_.GetData();
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().message, kNoService);
  EXPECT_TRUE(pcsc_.connects.empty());
}

TEST_F(CardReaderTest, AListingFailingOnceIsRetriedOnANewContext) {
  pcsc_.readers = {{"Reader A", kMhiCard}};
  pcsc_.listFailures = {kNoService};
  const auto readers = handler_.GetReaders();
  ASSERT_TRUE(readers) << readers.error().message;
  EXPECT_THAT(*readers, ElementsAre(Reader{"Reader A", true}));
  EXPECT_EQ(pcsc_.lists, 2);
  EXPECT_EQ(pcsc_.OpenContexts(), 1u);
}

TEST_F(CardReaderTest, ARenewalThatFailsLeavesNoContextUntilTheNextOperation) {
  pcsc_.readers = {{"Reader A", kMhiCard}};
  pcsc_.listFailures = {kNoService};
  // The first establishing works, the renewal's fails.
  ASSERT_TRUE(context_.createContext());
  pcsc_.establishFailures = {kNoService};
  const auto readers = handler_.GetReaders();
  ASSERT_FALSE(readers);
  EXPECT_EQ(readers.error().message, kNoService);
  EXPECT_FALSE(context_.HasContext());
  EXPECT_EQ(pcsc_.OpenContexts(), 0u);

  // The service is back: the next call establishes a context before it lists.
  const auto again = handler_.GetReaders();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_THAT(*again, ElementsAre(Reader{"Reader A", true}));
  EXPECT_EQ(pcsc_.establishes, 3);
}

TEST_F(CardReaderTest, AProbeAfterAFailedRenewalEstablishesAContextFirst) {
  pcsc_.readers = {{"Reader A", std::nullopt}, {"Reader B", kMhiCard}};
  ASSERT_TRUE(context_.createContext());
  // Reader A's probe renews the context, and that renewal fails.
  pcsc_.establishFailures = {kNoService};
  const auto readers = handler_.GetReaders();
  ASSERT_TRUE(readers) << readers.error().message;
  EXPECT_THAT(*readers, ElementsAre(Reader{"Reader A", false}, Reader{"Reader B", true}));
  EXPECT_EQ(pcsc_.establishes, 3);
  EXPECT_THAT(pcsc_.connects, ElementsAre("Reader A", "Reader B"));
  ExpectFailedConnects(1);
}

TEST_F(CardReaderTest, AContextThatCannotBeEstablishedFailsBoth) {
  pcsc_.readers = {{"Reader A", kMhiCard}};
  pcsc_.serviceRunning = false;
  const auto readers = handler_.GetReaders();
  ASSERT_FALSE(readers);
  EXPECT_EQ(readers.error().message, kNoService);
  const auto policy = handler_.GetData();
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().message, kNoService);
  EXPECT_EQ(pcsc_.lists, 0);

  pcsc_.serviceRunning = true;
  EXPECT_TRUE(handler_.GetData());
}

TEST_F(CardReaderTest, AConnectFailingOnceIsRetriedOnANewContext) {
  pcsc_.readers = {{"Reader A", kMhiCard}};
  pcsc_.connectFailures = {"80100017: The specified reader is not currently available for use."};
  EXPECT_TRUE(handler_.GetData());
  EXPECT_THAT(pcsc_.connects, ElementsAre("Reader A", "Reader A"));
  EXPECT_EQ(pcsc_.releases, 1);
  ExpectFailedConnects(1);
}

TEST_F(CardReaderTest, DestroyReleasesTheContext) {
  pcsc_.readers = {{"Reader A", kMhiCard}};
  ASSERT_TRUE(handler_.GetData());
  EXPECT_EQ(pcsc_.OpenContexts(), 1u);
  handler_.Destroy();
  EXPECT_EQ(pcsc_.OpenContexts(), 0u);
  EXPECT_EQ(pcsc_.releases, 1);
  handler_.Destroy();
  EXPECT_EQ(pcsc_.releases, 1);
}

TEST_F(CardReaderTest, OnlyT0AndT1AreSpoken) {
  pcsc_.readers = {{"Reader A", kMhiCard}};
  pcsc_.protocol = 4;  // raw
  const auto policy = handler_.GetData();
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().message, kReadError);
  EXPECT_TRUE(pcsc_.receiveSizes.empty());

  auto card = context_.connectCard("Reader A");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Transmit(FromHex("00 A4")).error().message,
            "the card speaks protocol 4, neither T=0 nor T=1");
}

TEST_F(CardReaderTest, ConcurrentCallsNeverOverlap) {
  pcsc_.readers = {{"Reader A", kMhiCard}, {"Reader B", std::nullopt}};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t % 2 == 0) {
          failures += handler_.GetData() ? 0 : 1;
        } else {
          const auto readers = handler_.GetReaders();
          failures += readers && readers->size() == 2 ? 0 : 1;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures, 0);
  // Each listing's probe of the empty reader connects twice and fails.
  ExpectFailedConnects(2 * 100);
}

// A read is one transaction: begun right after the connect, ended before
// the disconnect on every way out, with every command inside.
TEST_F(CardReaderTest, EveryReadIsOneTransaction) {
  const std::vector<std::string> mhiCommands = {
      "00 A4 04 0C 09 66 6F 6D 73 5F 72 6F 6F 74", "00 A4 04 0C 07 46 4F 4D 53 5F 49 44",
      "00 A4 02 0C 02 02 01", "00 B0 00 00 03", "00 B0 00 00 07"};
  const struct {
    std::string what;
    Card card;
    std::map<std::string, std::string> transmitFailures;
    bool reads;
    std::size_t commands;  // sent inside the transaction
  } cases[] = {
      {"an MHI card", kMhiCard, {}, true, 5},
      // The MHI commands are tried first (the type of the last card), and
      // refused; the RK ones follow in the same transaction.
      {"an RK card after an MHI card", kRkCard, {}, true, 4},
      {"a card of no known type: every type tried", kUnknownCard, {}, false, 3},
      {"a transmit failing mid-sequence",
       kMhiCard,
       {{"00 B0 00 00 03", "80100016: The action was cancelled by an SCardCancel request."}},
       false,
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pcsc_.readers = {{"Reader A", c.card}};
    pcsc_.transmitFailures = c.transmitFailures;
    pcsc_.cardCalls.clear();
    EXPECT_EQ(handler_.GetData().has_value(), c.reads);
    ASSERT_EQ(pcsc_.cardCalls.size(), c.commands + 4);
    EXPECT_EQ(pcsc_.cardCalls[0], "connect Reader A");
    EXPECT_EQ(pcsc_.cardCalls[1], "begin");
    EXPECT_EQ(pcsc_.cardCalls[c.commands + 2], "end");
    EXPECT_EQ(pcsc_.cardCalls[c.commands + 3], "disconnect");
    EXPECT_EQ(pcsc_.Transactions(), 0u);
  }
  // Probes connect without a transaction: they send nothing.
  pcsc_.cardCalls.clear();
  ASSERT_TRUE(handler_.GetReaders());
  EXPECT_THAT(pcsc_.cardCalls, ElementsAre("connect Reader A", "disconnect"));
}

// A card reset by another program, or swapped, since the connect refuses
// the transaction: it is connected and read once more, and a second refusal
// is that reader's failure.
TEST_F(CardReaderTest, ACardResetOrRemovedBeforeTheTransactionIsConnectedAgainOnce) {
  using pcsc::Begun;
  const struct {
    std::string what;
    std::deque<model::Result<Begun>> begins;
    bool reads;
  } cases[] = {
      {"reset", {Begun::kCardReset}, true},
      {"removed", {Begun::kCardRemoved}, true},
      {"reset twice", {Begun::kCardReset, Begun::kCardReset}, false},
      {"reset, then removed", {Begun::kCardReset, Begun::kCardRemoved}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pcsc_.readers = {{"Reader A", kMhiCard}};
    pcsc_.beginResults = c.begins;
    pcsc_.connects.clear();
    pcsc_.disconnects = 0;
    pcsc_.begins = 0;
    const auto policy = handler_.GetData();
    EXPECT_EQ(policy.has_value(), c.reads);
    if (!c.reads) {
      EXPECT_EQ(policy.error().message, kReadError);
      EXPECT_EQ(pcsc_.begins, 2);
      EXPECT_TRUE(pcsc_.transmitted.empty());
    }
    EXPECT_THAT(pcsc_.connects, ElementsAre("Reader A", "Reader A"));
    EXPECT_EQ(pcsc_.disconnects, 2);
    EXPECT_EQ(pcsc_.establishes, 1) << "the context is kept";
    pcsc_.transmitted.clear();
  }
  // What -check shows of a reader whose card keeps being reset.
  pcsc_.beginResults = {Begun::kCardReset, Begun::kCardReset};
  EXPECT_EQ(context_.getData("Reader A").error().message, "80100068: Card was reset.");
  pcsc_.beginResults = {Begun::kCardRemoved, Begun::kCardRemoved};
  EXPECT_EQ(context_.getData("Reader A").error().message, "80100069: Card was removed.");
}

TEST_F(CardReaderTest, ATransactionThatFailsIsTriedOnANewContextAndDisconnects) {
  pcsc_.readers = {{"Reader A", kMhiCard}};
  const std::string failure = "80100003: The supplied handle was invalid.";
  pcsc_.beginResults = {model::Fail(failure)};
  EXPECT_TRUE(handler_.GetData());
  EXPECT_EQ(pcsc_.establishes, 2);
  EXPECT_EQ(pcsc_.disconnects, 2);

  pcsc_.beginResults = {model::Fail(failure), model::Fail(failure)};
  EXPECT_EQ(context_.getData("Reader A").error().message, failure);
  EXPECT_EQ(pcsc_.disconnects, 4);
}

// Another program holds the card: the read waits kCardInUseWait on the
// clock, then says so; the waiter keeps the card and its context until
// PC/SC answers, and meanwhile operations on that reader say so at once,
// without a PC/SC call or another thread, while other readers are probed.
TEST_F(CardReaderTest, ACardHeldByAnotherProgramIsInUseAfterABoundedWait) {
  pcsc_.readers = {{"Reader A", kMhiCard}, {"Reader B", std::nullopt}};
  ASSERT_TRUE(handler_.GetData());
  pcsc_.beginWaits = true;
  const auto policy = handler_.GetData();
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().message, CARD_IN_USE_ERROR);  // not "Card read data error"
  EXPECT_EQ(pcsc_.Elapsed(), kCardInUseWait);
  EXPECT_FALSE(context_.HasContext()) << "the context went with the card";
  EXPECT_EQ(pcsc_.OpenContexts(), 1u);
  EXPECT_EQ(pcsc_.releases, 0);

  const auto before = static_cast<std::ptrdiff_t>(pcsc_.connects.size());
  for (int read = 0; read < 3; ++read) {
    EXPECT_EQ(handler_.GetData().error().message, CARD_IN_USE_ERROR);
  }
  // The readers are listed on a new context; the held card is there, the
  // other reader is probed as ever (empty: a renewal and a second connect).
  const auto readers = handler_.GetReaders();
  ASSERT_TRUE(readers) << readers.error().message;
  EXPECT_THAT(*readers, ElementsAre(Reader{"Reader A", true}, Reader{"Reader B", false}));
  EXPECT_THAT(std::vector(pcsc_.connects.begin() + before, pcsc_.connects.end()),
              ElementsAre("Reader B", "Reader B"))
      << "a call waited behind the held card";
  EXPECT_EQ(pcsc_.Elapsed(), kCardInUseWait) << "an operation waited again";
  EXPECT_EQ(pcsc_.OpenContexts(), 2u);
  ExpectFailedConnects(2);

  // The other program is done: the waiter ends the transaction it got,
  // disconnects and lets the first context go; reads work again.
  pcsc_.cardCalls.clear();
  const int releases = pcsc_.releases;
  pcsc_.EndForeignTransaction(pcsc::Begun::kBegun);
  ASSERT_TRUE(pcsc_.Await([&] { return pcsc_.releases == releases + 1; }));
  EXPECT_THAT(pcsc_.cardCalls, ElementsAre("end", "disconnect"));
  EXPECT_EQ(pcsc_.OpenContexts(), 1u);
  const auto again = handler_.GetData();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->Card, "MHICard");
}

// A context that goes while its waiter still waits in PC/SC does not wait
// for it (-check reads on a context of its own); the waiter lets the card
// and the context go once PC/SC answers.
TEST_F(CardReaderTest, AContextGoesWithoutWaitingForAHeldCard) {
  pcsc_.readers = {{"Reader A", kMhiCard}};
  {
    PcscContext context(pcsc_, pcsc_.Time());
    pcsc_.beginWaits = true;
    EXPECT_EQ(context.getData("Reader A").error().message, CARD_IN_USE_ERROR);
    EXPECT_TRUE(context.CardInUse());
  }
  pcsc_.EndForeignTransaction(model::Fail("80100003: The supplied handle was invalid."));
  ASSERT_TRUE(pcsc_.Await([&] { return pcsc_.OpenContexts() == 0; }));
  EXPECT_EQ(pcsc_.Transactions(), 0u);
  EXPECT_EQ(pcsc_.Connected(), 0u);
}

TEST(PcscTest, SplitsMultiStrings) {
  const struct {
    std::string multiString;
    std::vector<std::string> names;
  } cases[] = {
      {std::string("A\0B C\0\0", 7), {"A", "B C"}},
      {std::string("Virtual PCD 00 00\0\0", 19), {"Virtual PCD 00 00"}},
      {std::string("\0", 1), {}},
      {"", {}},
      {std::string("A\0\0B\0\0", 6), {"A"}},  // the list ends at the first empty name
      {"A", {"A"}},                           // a missing final NUL loses nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pcsc::SplitMultiString(c.multiString), c.names)
        << ToHex(std::vector<std::uint8_t>(c.multiString.begin(), c.multiString.end()));
  }
}

TEST(PcscTest, StatusTextIsLowerCaseHexThenMessage) {
  EXPECT_EQ(pcsc::StatusText(0x8010002E, "Cannot find a smart card reader."),
            "8010002e: Cannot find a smart card reader.");
  EXPECT_EQ(pcsc::StatusText(0x6, "The handle is invalid"), "6: The handle is invalid");
}

}  // namespace
}  // namespace tavro::card_reader

// The card watcher on the system's PC/SC library and a real pcscd with
// vpcd's readers: what it hears of cards put in and taken out, of pcscd
// going away and coming back.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "card_reader/card_reader.hpp"
#include "card_reader/card_watcher.hpp"
#include "card_reader/pcsc.hpp"
#include "os/steady_time.hpp"
#include "support/log_capture.hpp"
#include "support/pcsc_client.hpp"
#include "support/pcscd.hpp"
#include "support/poll.hpp"

namespace tavro::card_reader {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::PrivatePcscd;
using ::testing::StartsWith;
using testing::VirtualCardTool;

const std::filesystem::path kCards = TAVRO_CARD_DIR;
constexpr auto kWait = 20s;

// The system's table, with every wait counted, so that a test knows when the
// watcher has learnt where it starts from.
class CountedWaits final : public pcsc::Api {
 public:
  explicit CountedWaits(pcsc::Api& system) : system_(system) {}

  model::Result<pcsc::ContextHandle> EstablishContext() override {
    return system_.EstablishContext();
  }
  model::Status ReleaseContext(pcsc::ContextHandle context) override {
    return system_.ReleaseContext(context);
  }
  model::Result<std::vector<std::string>> ListReaders(pcsc::ContextHandle context) override {
    return system_.ListReaders(context);
  }
  model::Result<pcsc::Connection> Connect(pcsc::ContextHandle context,
                                          const std::string& reader) override {
    return system_.Connect(context, reader);
  }
  model::Result<std::size_t> Transmit(pcsc::CardHandle card, pcsc::Protocol protocol,
                                      std::span<const std::uint8_t> command,
                                      std::span<std::uint8_t> response) override {
    return system_.Transmit(card, protocol, command, response);
  }
  model::Status Disconnect(pcsc::CardHandle card) override { return system_.Disconnect(card); }
  model::Result<pcsc::Begun> BeginTransaction(pcsc::CardHandle card) override {
    return system_.BeginTransaction(card);
  }
  model::Status EndTransaction(pcsc::CardHandle card) override {
    return system_.EndTransaction(card);
  }
  model::Result<bool> GetStatusChange(pcsc::ContextHandle context,
                                      std::chrono::milliseconds timeout,
                                      std::span<pcsc::ReaderState> states) override {
    {
      std::lock_guard lock(mutex_);
      ++waits_;
    }
    entered_.notify_all();
    return system_.GetStatusChange(context, timeout, states);
  }
  model::Status Cancel(pcsc::ContextHandle context) override { return system_.Cancel(context); }

  // Whether `n` waits have begun within `timeout`.
  bool AwaitWaits(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return entered_.wait_for(lock, timeout, [&] { return waits_ >= n; });
  }

 private:
  pcsc::Api& system_;
  std::mutex mutex_;
  std::condition_variable entered_;
  int waits_ = 0;
};

// Counts what the watcher tells.
class Notices {
 public:
  void Tell() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    told_.notify_all();
  }
  bool Await(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return told_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable told_;
  int count_ = 0;
};

class CardWatcherPcscdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = PrivatePcscd::Unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    const auto started = pcscd_.Start();
    ASSERT_TRUE(started) << started.error().message;
    testing::UsePcscd(pcscd_);
    tool_ = std::make_unique<VirtualCardTool>(TAVRO_VIRTUAL_CARD_PATH, pcscd_);
    // Bound once per process, as the programs do: the table is never freed.
    static const auto system = pcsc::LoadSystemApi();
    ASSERT_TRUE(system) << system.error().message;
    api_ = std::make_unique<CountedWaits>(**system);
    watcher_ = std::make_unique<CardWatcher>(*api_, CardWatcher::RealPause);
    watcher_->Start([this] { notices_.Tell(); });
    // The first wait gives where the watch starts; the second is under way.
    ASSERT_TRUE(api_->AwaitWaits(2, kWait)) << pcscd_.Log();
  }

  void TearDown() override {
    if (watcher_) {
      watcher_->Stop();
    }
  }

  void Insert(int reader, const std::string& card) {
    const auto inserted = tool_->Insert(reader, (kCards / card).string());
    ASSERT_TRUE(inserted) << inserted.error().message << "\n" << pcscd_.Log() << tool_->Stderr();
  }

  testing::LogCapture log_;
  PrivatePcscd pcscd_;
  std::unique_ptr<VirtualCardTool> tool_;
  std::unique_ptr<CountedWaits> api_;
  Notices notices_;
  std::unique_ptr<CardWatcher> watcher_;  // last: stopped before the rest goes
};

TEST_F(CardWatcherPcscdTest, TellsACardPutInAndTakenOutOfEitherReader) {
  const int start = notices_.Count();  // the first states
  ASSERT_NO_FATAL_FAILURE(Insert(0, "mhi_ivanova.card"));
  ASSERT_TRUE(notices_.Await(start + 1, kWait)) << pcscd_.Log();

  // A card read meanwhile on the service's own context works as ever.
  PcscContext context(*api_, os::RealSteadyTime());
  CardReaderHandler handler(context, *watcher_);
  const auto policy = handler.GetData();
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_EQ(policy->Surname, "ИВАНОВА");

  ASSERT_TRUE(tool_->Remove(0));
  ASSERT_TRUE(notices_.Await(start + 2, kWait)) << pcscd_.Log();
  ASSERT_NO_FATAL_FAILURE(Insert(1, "rk_petrov.card"));
  ASSERT_TRUE(notices_.Await(start + 3, kWait)) << pcscd_.Log();
  EXPECT_THAT(log_.Messages(), ::testing::IsEmpty());
}

// pcscd stopped is logged once; once it is back the watch resumes by
// itself, and a card inserted then is told.
TEST_F(CardWatcherPcscdTest, ResumesWhenPcscdComesBack) {
  pcscd_.Stop();
  ASSERT_TRUE(testing::PollUntil([&] { return !log_.Messages().empty(); }, kWait));
  const auto started = pcscd_.Start();
  ASSERT_TRUE(started) << started.error().message;
  const int before = notices_.Count();
  ASSERT_NO_FATAL_FAILURE(Insert(0, "kzno_sidorova.card"));
  ASSERT_TRUE(notices_.Await(before + 1, kWait)) << pcscd_.Log();
  EXPECT_THAT(log_.Messages(), ElementsAre(StartsWith("Card watcher error: \"")));
}

}  // namespace
}  // namespace tavro::card_reader

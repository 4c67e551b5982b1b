/*
 * Checks the handler that joins a card reader and a barcode scanner into one. Two fakes stand for
 * the halves: each test sets their answers, calls the combined handler, then compares its result
 * or what the fakes recorded. Data comes from the scanner if its scan has a number and otherwise
 * from the card; reader lists are joined, start-up reaches the scanner alone, and release reaches
 * both in a fixed order.
 */
#include "mix/mix.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavro::mix {
namespace {

using model::Policy;
using model::Reader;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A half of the combined handler: answers as set, and counts its calls.
class FakeHalf final : public api::Handler {
 public:
  // Succeeds with an empty policy unless a test sets it, which for the scanner means that nothing
  // was scanned.
  model::Result<Policy> data = Policy{};
  model::Result<std::vector<Reader>> readers = std::vector<Reader>{};
  int destroyed = 0;
  int dataCalls = 0;
  std::vector<std::string> initialised;  // serial port names
  // Both halves append to the same vector, since separate counters could not show which was
  // released first. It belongs to the test and must outlive the calls to Destroy; null means no
  // recording.
  std::vector<std::string>* order = nullptr;
  std::string name;

  void Destroy() override {
    ++destroyed;
    if (order != nullptr) {
      order->push_back(name);
    }
  }
  model::Result<Policy> GetData() override {
    ++dataCalls;
    return data;
  }
  model::Result<std::vector<Reader>> GetReaders() override { return readers; }
  void Init(model::config::DeviceConfig config) override {
    initialised.push_back(config.SerialPort);
  }
};

const Policy kCard{.Device = "CARD_READER",
                   .Card = "MHICard",
                   .Name = "АННА",
                   .Surname = "ИВАНОВА",
                   .Type = "OMS20",
                   .Number = "7701234567891234"};
const Policy kScan{.Device = "BARCODE_SCANNER",
                   .Card = "card",
                   .Name = "ИВАН",
                   .Surname = "ИВАНОВ",
                   .Type = "OMS20",
                   .Number = "1234567890123456"};
// Has a number but no names, so a check for a name instead of a number would wrongly fall back to
// the card.
const Policy kEnpScan{
    .Device = "BARCODE_SCANNER", .Card = "card", .Type = "ENP", .Number = "1234567890123456"};
const std::string kNoService = "8010001d: Service not available.";

class MixTest : public ::testing::Test {
 protected:
  FakeHalf cardReader_;
  FakeHalf scanner_;
  // Declared after the halves, so they are built before it and destroyed after it. Tests change
  // the halves once it exists and expect it to see the new answers.
  MixScannerHandler mix_{cardReader_, scanner_};
};

TEST_F(MixTest, AScanWithANumberWinsOverTheCard) {
  const struct {
    std::string what;
    Policy scan;
    model::Result<Policy> card;
    model::Result<Policy> expected;
    // Expected calls to the card reader: 0 when the scan wins, so the card must not be read even
    // if its result would be dropped.
    int cardReads;
  } cases[] = {
      {"a fresh scan", kScan, kCard, kScan, 0},
      {"an ENP scan: a number, no names", kEnpScan, kCard, kEnpScan, 0},
      {"a fresh scan while the card reader fails", kScan, model::Fail(kNoService), kScan, 0},
      {"no scan: the card", Policy{}, kCard, kCard, 1},
      {"a scan without a number: the card", Policy{.Device = "BARCODE_SCANNER", .Name = "ИВАН"},
       kCard, kCard, 1},
      {"no scan, the card reader's error unchanged", Policy{}, model::Fail(kNoService),
       model::Fail(kNoService), 1},
      {"no scan, no card", Policy{}, model::Fail("Card read data error"),
       model::Fail("Card read data error"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scanner_.data = c.scan;
    cardReader_.data = c.card;
    // All cases share one fixture, so without this reset the count would carry over from case to
    // case.
    cardReader_.dataCalls = 0;
    EXPECT_EQ(mix_.GetData(), c.expected);
    EXPECT_EQ(cardReader_.dataCalls, c.cardReads);
  }
}

TEST_F(MixTest, ListsCardReadersThenTheScannerAndHidesAListingFailure) {
  const std::vector<Reader> twoReaders = {{"Reader A", true}, {"Reader B", false}};
  const std::vector<Reader> scannerOpen = {{"scanner", true}};
  const struct {
    std::string what;
    model::Result<std::vector<Reader>> cardReaders;
    std::vector<Reader> scanner;
    std::vector<Reader> expected;
  } cases[] = {
      {"both",
       twoReaders,
       scannerOpen,
       {{"Reader A", true}, {"Reader B", false}, {"scanner", true}}},
      {"card readers only: the port is not open", twoReaders, {}, twoReaders},
      {"the listing fails: the scanner alone", model::Fail(kNoService), scannerOpen, scannerOpen},
      {"nothing at all", model::Fail(kNoService), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cardReader_.readers = c.cardReaders;
    scanner_.readers = c.scanner;
    const auto readers = mix_.GetReaders();
    // Stops here on an error, because the next line dereferences the result. A failed card reader
    // listing must still give success, if need be with an empty list.
    ASSERT_TRUE(readers) << readers.error().message;
    EXPECT_EQ(*readers, c.expected);
  }
}

TEST_F(MixTest, InitStartsOnlyTheScanner) {
  mix_.Init({.SerialPort = "/dev/ttyACM0"});
  EXPECT_THAT(scanner_.initialised, ElementsAre("/dev/ttyACM0"));
  EXPECT_THAT(cardReader_.initialised, IsEmpty());
}

TEST_F(MixTest, DestroyReleasesTheCardReaderThenTheScanner) {
  std::vector<std::string> order;
  cardReader_.order = &order;
  cardReader_.name = "card reader";
  scanner_.order = &order;
  scanner_.name = "scanner";
  mix_.Destroy();
  // Matches exactly two entries in this order, so a half released twice or not at all fails too.
  EXPECT_THAT(order, ElementsAre("card reader", "scanner"));
}

}  // namespace
}  // namespace tavro::mix

// The virtual card in the real pcscd (through vpcd), seen by a bare PC/SC
// client: what the card reader of the service will see.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "card_file.hpp"
#include "support/hex.hpp"
#include "support/pcsc_client.hpp"
#include "support/pcscd.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using ::testing::ElementsAre;
using testing::FromHex;
using ::testing::HasSubstr;
using testing::PcscCard;
using testing::PcscContext;
using testing::PrivatePcscd;
using ::testing::StartsWith;
using testing::ToHex;
using testing::VirtualCardTool;

const std::filesystem::path kCards = TAVRO_CARD_DIR;
constexpr auto kWait = 10s;

// How the service reads each card type: the table's commands in order, each
// answer checked, then one command built from the last answer, whose answer
// is the card data.
struct ReadSequence {
  std::vector<std::string> commands;
  bool (*goesOn)(const Bytes& answer);
  std::optional<Bytes> (*finalCommand)(const Bytes& lastAnswer);  // none: too short to build on
};

bool Sw1Is90(const Bytes& a) {
  return a.size() >= 2 && a[a.size() - 2] == 0x90;
}
bool T0Status(const Bytes& a) {
  return a.size() == 2 && (a[0] == 0x61 || a[0] == 0x6C);
}

const std::map<std::string, ReadSequence> kSequences = {
    {"MHICard",
     {{"00 A4 04 0C 09 66 6F 6D 73 5F 72 6F 6F 74", "00 A4 04 0C 07 46 4F 4D 53 5F 49 44",
       "00 A4 02 0C 02 02 01", "00 B0 00 00 03"},
      Sw1Is90,
      // Le: the length of the whole TLV, from its head 62 81 LL.
      [](const Bytes& head) -> std::optional<Bytes> {
        if (head.size() < 3) {
          return std::nullopt;
        }
        return Bytes{0x00, 0xB0, 0x00, 0x00, std::uint8_t(head[2] + 3)};
      }}},
    {"RKSberCard",
     {{"00 A4 04 00 09 A0 00 00 04 99 99 D6 43 20", "00 B2 01 0C 00"},
      T0Status,
      [](const Bytes& sw) -> std::optional<Bytes> {
        return Bytes{0x00, 0xB2, 0x01, 0x0C, sw[1]};
      }}},
    {"KZNOCard",
     {{"00 A4 04 00 0C FA CD 00 03 57 FF 53 6F 63 49 44 01", "00 B2 01 14 00"},
      T0Status,
      [](const Bytes& sw) -> std::optional<Bytes> {
        return Bytes{0x00, 0xB2, 0x01, 0x14, sw[1]};
      }}},
};

// One exchange as "command -> answer", in hexadecimal.
std::string Exchange(const PcscCard& card, const Bytes& command, Bytes* answer = nullptr) {
  const auto response = card.Transmit(command);
  if (answer != nullptr) {
    *answer = response.value_or(Bytes{});
  }
  return ToHex(command) + " -> " + (response ? ToHex(*response) : response.error().message);
}

// Reads `card` as the service reads `type`, stopping where the service
// would: the exchanges.
std::vector<std::string> Read(const PcscCard& card, const std::string& type) {
  const ReadSequence& sequence = kSequences.at(type);
  std::vector<std::string> exchanges;
  Bytes answer;
  for (const std::string& command : sequence.commands) {
    exchanges.push_back(Exchange(card, FromHex(command), &answer));
    if (!sequence.goesOn(answer)) {
      return exchanges;
    }
  }
  if (const auto last = sequence.finalCommand(answer)) {
    exchanges.push_back(Exchange(card, *last));
  }
  return exchanges;
}

std::string Byte(std::size_t b) {
  return ToHex(Bytes{static_cast<std::uint8_t>(b)});
}

// What a card holding `file` answers to its type's read, worked out from
// the record alone.
std::vector<std::string> Expected(const tools::CardFile& file) {
  const ReadSequence& sequence = kSequences.at(file.cardType);
  const std::string record = ToHex(file.record);
  if (file.cardType == "MHICard") {
    const Bytes head(file.record.begin(), file.record.begin() + 3);
    return {sequence.commands[0] + " -> 90 00", sequence.commands[1] + " -> 90 00",
            sequence.commands[2] + " -> 90 00",
            sequence.commands[3] + " -> " + ToHex(head) + " 90 00",
            "00 B0 00 00 " + Byte(file.record[2] + 3) + " -> " + record + " 90 00"};
  }
  // SELECT announces the file control information, 6F L 84 L <identifier>.
  const std::size_t fci = FromHex(sequence.commands[0]).size() - 5 + 4;
  const std::string read = sequence.commands[1].substr(0, 12);
  return {sequence.commands[0] + " -> 61 " + Byte(fci),
          read + "00 -> 6C " + Byte(file.record.size()),
          read + Byte(file.record.size()) + " -> " + record + " 90 00"};
}

tools::CardFile LoadCard(const std::string& name) {
  auto file = tools::ReadCardFile(kCards / name);
  EXPECT_TRUE(file) << file.error().message;
  return file.value_or(tools::CardFile{});
}

class VirtualCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = PrivatePcscd::Unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    ASSERT_NO_FATAL_FAILURE(StartPcscd());
    tool_ = std::make_unique<VirtualCardTool>(TAVRO_VIRTUAL_CARD_PATH, pcscd_);
  }

  void StartPcscd() {
    const auto started = pcscd_.Start();
    ASSERT_TRUE(started) << started.error().message;
    testing::UsePcscd(pcscd_);
    auto context = PcscContext::Establish();
    ASSERT_TRUE(context) << context.error().message;
    context_.emplace(std::move(*context));
  }

  // Puts a card into a reader and waits until pcscd shows it.
  void Insert(int reader, const std::string& card, const std::string& options = "") {
    const std::string file = card == "unknown" ? card : (kCards / card).string();
    const auto inserted = tool_->Insert(reader, file, options);
    ASSERT_TRUE(inserted) << inserted.error().message << "\n" << pcscd_.Log() << tool_->Stderr();
    const auto shown = context_->WaitForCard(PrivatePcscd::ReaderName(reader), true, kWait);
    ASSERT_TRUE(shown) << shown.error().message << "\n" << pcscd_.Log();
  }

  // Takes a card out and waits until pcscd shows the reader empty, as it
  // must see it between two cards.
  void Remove(int reader) {
    const auto removed = tool_->Remove(reader);
    ASSERT_TRUE(removed) << removed.error().message;
    const auto empty = context_->WaitForCard(PrivatePcscd::ReaderName(reader), false, kWait);
    ASSERT_TRUE(empty) << empty.error().message << "\n" << pcscd_.Log();
  }

  std::optional<PcscCard> Connect(int reader) {
    auto card = context_->Connect(PrivatePcscd::ReaderName(reader));
    EXPECT_TRUE(card) << card.error().message << "\n" << pcscd_.Log();
    return card ? std::optional<PcscCard>(std::move(*card)) : std::nullopt;
  }

  PrivatePcscd pcscd_;
  std::unique_ptr<VirtualCardTool> tool_;
  std::optional<PcscContext> context_;  // last: released before pcscd stops
};

TEST_F(VirtualCardTest, PcscdListsBothReadersInOrder) {
  const auto readers = context_->Readers();
  ASSERT_TRUE(readers) << readers.error().message;
  EXPECT_THAT(*readers, ElementsAre("Virtual PCD 00 00", "Virtual PCD 00 01"));
  EXPECT_THAT(*readers, ElementsAre(PrivatePcscd::ReaderName(0), PrivatePcscd::ReaderName(1)));
}

// Reads one after the other, and other types' SELECTs between them, are in
// sequence; one reader's command in the middle of another's read is not,
// and the card says so: two readers at once show up as a test's failure.
TEST_F(VirtualCardTest, ACardTellsOfCommandsThatBreakIntoItsReadingSequence) {
  const std::string files[] = {"mhi_semyonov.card", "rk_petrov.card"};
  for (std::size_t i = 0; i < std::size(files); ++i) {
    SCOPED_TRACE(files[i]);
    const std::string type = LoadCard(files[i]).cardType;
    ASSERT_NO_FATAL_FAILURE(Insert(0, files[i]));
    auto first = Connect(0);
    auto second = Connect(0);
    ASSERT_TRUE(first && second);
    for (const auto& [other, sequence] : kSequences) {
      Read(*first, other);
    }
    Read(*second, type);
    const auto before = tool_->Sequence();
    EXPECT_EQ(before ? "ok" : before.error().message.substr(0, 2), i == 0 ? "ok" : "1 ");

    // The second reader's SELECT after the first one's.
    const std::string& select = kSequences.at(type).commands[0];
    Exchange(*first, FromHex(select));
    Exchange(*second, FromHex(select));
    const auto broken = tool_->Sequence();
    ASSERT_FALSE(broken);
    EXPECT_THAT(broken.error().message, StartsWith(std::to_string(i + 1) + " commands"));
    // The card's standard error is collected as it comes: waited for.
    const std::string told = "command " + select + " out of sequence: step 2 of";
    EXPECT_TRUE(tool_->WaitForStderr(told, 5s)) << tool_->Stderr();
    ASSERT_NO_FATAL_FAILURE(Remove(0));
  }
}

// The protocol a card offers in its answer to reset, which pcscd then takes.
struct ProtocolCase {
  std::string name;
  std::string option;
  DWORD protocol;
  std::string atr;
};

void PrintTo(const ProtocolCase& c, std::ostream* out) {
  *out << c.name;
}

class VirtualCardProtocolTest : public VirtualCardTest,
                                public ::testing::WithParamInterface<ProtocolCase> {};

// Every card file reads as its type, after the other types' SELECTs were
// refused on the same connection (the service tries the types in turn).
TEST_P(VirtualCardProtocolTest, EachCardFileReadsAsItsTypeAndRefusesTheOthers) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(kCards)) {
    if (entry.path().extension() == ".card") {
      files.push_back(entry.path());
    }
  }
  std::ranges::sort(files);
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const tools::CardFile file = LoadCard(path.filename().string());
    ASSERT_NO_FATAL_FAILURE(Insert(0, path.filename().string(), GetParam().option));
    auto card = Connect(0);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->Protocol(), GetParam().protocol);
    const auto atr = card->Atr();
    EXPECT_EQ(atr ? ToHex(*atr) : atr.error().message, GetParam().atr);
    for (const auto& [type, sequence] : kSequences) {
      if (type != file.cardType) {
        EXPECT_EQ(Read(*card, type), std::vector<std::string>{sequence.commands[0] + " -> 6A 82"});
      }
    }
    EXPECT_EQ(Read(*card, file.cardType), Expected(file));
    ASSERT_NO_FATAL_FAILURE(Remove(0));
  }
}

// 3B; T0 05 (no interface bytes: T=0; five historical bytes) or T0 85 (TD1
// follows) and TD1 01 (T=1); the historical bytes "tavro"; for T=1 a TCK.
INSTANTIATE_TEST_SUITE_P(Protocols, VirtualCardProtocolTest,
                         ::testing::Values(ProtocolCase{"T0ByDefault", "", SCARD_PROTOCOL_T0,
                                                        "3B 05 74 61 76 72 6F"},
                                           ProtocolCase{"T1", "protocol=1", SCARD_PROTOCOL_T1,
                                                        "3B 85 01 74 61 76 72 6F FA"}),
                         [](const auto& test) { return test.param.name; });

// A card misbehaving on request: the read stops at the step that shows it.
struct FaultCase {
  std::string name;
  std::string card;
  std::string options;
  std::size_t step;    // from 1
  std::string answer;  // that step's answer
};

void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.name;
}

class VirtualCardFaultTest : public VirtualCardTest,
                             public ::testing::WithParamInterface<FaultCase> {};

TEST_P(VirtualCardFaultTest, TheReadStopsWhereTheCardFails) {
  const FaultCase& c = GetParam();
  const tools::CardFile file = LoadCard(c.card);
  ASSERT_NO_FATAL_FAILURE(Insert(0, c.card, c.options));
  auto card = Connect(0);
  ASSERT_TRUE(card);
  std::vector<std::string> expected = Expected(file);
  expected.resize(c.step);
  expected.back() = expected.back().substr(0, expected.back().find(" -> ") + 4) + c.answer;
  EXPECT_EQ(Read(*card, file.cardType), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, VirtualCardFaultTest,
    ::testing::Values(FaultCase{"MhiFailsFirst", "mhi_ivanova.card", "fail=1", 1, "6F 00"},
                      FaultCase{"MhiFailsTheFileSelect", "mhi_ivanova.card", "fail=3", 3, "6F 00"},
                      FaultCase{"MhiFailsTheFinalRead", "mhi_semyonov.card", "fail=5", 5, "6F 00"},
                      FaultCase{"RkFailsTheFirstRead", "rk_petrov.card", "fail=2", 2, "6F 00"},
                      FaultCase{"RkFinalStatus", "rk_petrov.card", "final=6A83", 3, "6A 83"},
                      FaultCase{"KznoFinalStatusFailingLater", "kzno_sidorova.card",
                                "final=6A83 fail=9", 3, "6A 83"},
                      FaultCase{"KznoSlowFailsTheFinalRead", "kzno_sidorova.card", "delay=1 fail=3",
                                3, "6F 00"}),
    [](const auto& test) { return test.param.name; });

TEST_F(VirtualCardTest, ACardOfNoKnownTypeRefusesEverySelect) {
  ASSERT_NO_FATAL_FAILURE(Insert(0, "unknown"));
  auto card = Connect(0);
  ASSERT_TRUE(card);
  for (const auto& [type, sequence] : kSequences) {
    EXPECT_EQ(Read(*card, type), std::vector<std::string>{sequence.commands[0] + " -> 6A 82"});
  }
  EXPECT_EQ(Exchange(*card, FromHex("00 B0 00 00 03")), "00 B0 00 00 03 -> 6D 00");
}

// pcscd resets a card, or powers it off (as it does with an idle card) and
// on: the card forgets what was selected and counts APDUs afresh.
TEST_F(VirtualCardTest, ACardForgetsItsStateWhenResetOrPoweredOff) {
  for (const DWORD how : {DWORD{SCARD_RESET_CARD}, DWORD{SCARD_UNPOWER_CARD}}) {
    SCOPED_TRACE(how == SCARD_RESET_CARD ? "reset" : "powered off and on");
    ASSERT_NO_FATAL_FAILURE(Insert(0, "mhi_ivanova.card"));
    auto mhi = Connect(0);
    ASSERT_TRUE(mhi);
    const std::vector<std::string> read = Read(*mhi, "MHICard");
    EXPECT_EQ(read, Expected(LoadCard("mhi_ivanova.card")));
    ASSERT_TRUE(mhi->Reconnect(how));
    EXPECT_EQ(Exchange(*mhi, FromHex("00 B0 00 00 03")), "00 B0 00 00 03 -> 69 86");

    ASSERT_NO_FATAL_FAILURE(Insert(1, "rk_petrov.card", "fail=3"));
    auto rk = Connect(1);
    ASSERT_TRUE(rk);
    const auto expected = Expected(LoadCard("rk_petrov.card"));
    EXPECT_EQ(Read(*rk, "RKSberCard").at(1), expected.at(1));
    ASSERT_TRUE(rk->Reconnect(how));
    EXPECT_EQ(Exchange(*rk, FromHex("00 B2 01 0C 00")), "00 B2 01 0C 00 -> 69 85");
    // That was the first APDU since. The card's own SELECT starts the count
    // again, so the third command from there fails again.
    EXPECT_EQ(Exchange(*rk, FromHex(kSequences.at("RKSberCard").commands[0])), expected.at(0));
    EXPECT_EQ(Exchange(*rk, FromHex("00 B2 01 0C 00")), expected.at(1));
    EXPECT_EQ(Exchange(*rk, FromHex("00 B2 01 0C 47")), "00 B2 01 0C 47 -> 6F 00");
    ASSERT_NO_FATAL_FAILURE(Remove(0));
    ASSERT_NO_FATAL_FAILURE(Remove(1));
  }
}

TEST_F(VirtualCardTest, ARemovedCardIsGone) {
  ASSERT_NO_FATAL_FAILURE(Insert(0, "rk_petrov.card"));
  auto card = Connect(0);
  ASSERT_TRUE(card);
  EXPECT_EQ(Read(*card, "RKSberCard"), Expected(LoadCard("rk_petrov.card")));
  // One card to a reader.
  const auto second = tool_->Insert(0, "unknown");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "reader 0 holds a card: remove it first");

  ASSERT_NO_FATAL_FAILURE(Remove(0));
  EXPECT_FALSE(card->Transmit(FromHex("00 B2 01 0C 00")));
  const auto again = context_->Connect(PrivatePcscd::ReaderName(0));
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message, StartsWith("SCardConnect: 8010000c "));
  // Nothing is left to take out.
  const auto twice = tool_->Remove(0);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "no card in reader 0");
}

TEST_F(VirtualCardTest, ACardInTheSecondReaderOnly) {
  ASSERT_NO_FATAL_FAILURE(Insert(1, "kzno_sidorova.card"));
  const auto first = context_->Connect(PrivatePcscd::ReaderName(0));
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().message, StartsWith("SCardConnect: 8010000c "));
  auto card = Connect(1);
  ASSERT_TRUE(card);
  EXPECT_EQ(Read(*card, "KZNOCard"), Expected(LoadCard("kzno_sidorova.card")));
}

TEST_F(VirtualCardTest, ASlowCardAnswersAlikeOnlyLater) {
  ASSERT_NO_FATAL_FAILURE(Insert(0, "mhi_semyonov.card", "delay=100"));
  auto card = Connect(0);
  ASSERT_TRUE(card);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Read(*card, "MHICard"), Expected(LoadCard("mhi_semyonov.card")));
  // A lower bound only, which no load can break: five APDUs, each held back.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5 * 100ms);
}

TEST_F(VirtualCardTest, CardsWorkAgainAfterPcscdRestarts) {
  ASSERT_NO_FATAL_FAILURE(Insert(0, "mhi_ivanova.card"));
  context_.reset();
  pcscd_.Stop();
  // The card notices that its reader went away, and no reader listens now.
  EXPECT_TRUE(tool_->WaitForStderr("reader 0: the reader closed the connection", kWait));
  const auto refused = tool_->Insert(0, (kCards / "mhi_ivanova.card").string());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message,
              HasSubstr("connect 127.0.0.1:" + std::to_string(pcscd_.Port(0)) + ": "));

  ASSERT_NO_FATAL_FAILURE(StartPcscd());
  ASSERT_NO_FATAL_FAILURE(Insert(0, "mhi_ivanova.card"));
  auto card = Connect(0);
  ASSERT_TRUE(card);
  EXPECT_EQ(Read(*card, "MHICard"), Expected(LoadCard("mhi_ivanova.card")));
}

// The tool's own command language, with no pcscd behind it.
TEST(VirtualCardToolTest, RefusesBadCommandsAndGoesOn) {
  testing::TempDir dir;
  testing::WriteFile(dir / "odd.card", "card OddCard\ndata 01 02\n");
  const PrivatePcscd notStarted;
  VirtualCardTool tool(TAVRO_VIRTUAL_CARD_PATH, notStarted);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"insert 2 unknown", "no reader \"2\": 0 or 1"},
      {"insert 0",
       "usage: insert READER FILE|unknown [protocol=0|1] [delay=MS] [fail=N] [final=HEX] "
       "[pull=N]"},
      {"insert 0 unknown protocol=2", "bad option protocol=2 (see --help)"},
      {"insert 0 " + (dir / "missing.card").string(),
       "cannot open " + (dir / "missing.card").string()},
      {"insert 0 " + (dir / "odd.card").string(), "no virtual card of the type \"OddCard\""},
      {"insert 0 unknown final=6A83", "bad option final=6A83 (see --help)"},
      {"insert 1 unknown fail=0", "bad option fail=0 (see --help)"},
      {"insert 1 unknown pull=0", "bad option pull=0 (see --help)"},
      {"insert 1 unknown delay=soon", "bad option delay=soon (see --help)"},
      {"insert 1 " + (kCards / "rk_petrov.card").string() + " final=6A8",
       "bad option final=6A8 (see --help)"},
      {"remove 1", "no card in reader 1"},
      {"remove", "no reader \"\": 0 or 1"},
      {"eject 0", "unknown command eject (see --help)"},
  };
  for (const auto& [command, error] : cases) {
    const auto answer = tool.Command(command);
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(answer.error().message, error) << command;
  }
}

TEST(VirtualCardToolTest, HelpAndBadArguments) {
  std::string out;
  std::string err;
  auto exit = testing::RunProcess({TAVRO_VIRTUAL_CARD_PATH, "--help"}, ".", &out, &err);
  EXPECT_EQ(exit.status, 0);
  EXPECT_THAT(out, HasSubstr("insert READER FILE [protocol=0|1] [delay=MS] [fail=N] [final=HEX]"));
  exit = testing::RunProcess({TAVRO_VIRTUAL_CARD_PATH, "--port0", "x"}, ".", &out, &err);
  EXPECT_EQ(exit.status, 2);
  EXPECT_THAT(err, StartsWith("virtual_card: bad argument --port0\nUsage:"));
}

}  // namespace
}  // namespace tavro

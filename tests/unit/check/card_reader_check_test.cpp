#include "check/card_reader/card_reader_check.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "card.hpp"
#include "card_file.hpp"
#include "support/hex.hpp"

namespace tavro::check::card_reader {
namespace {

namespace pcsc = tavro::card_reader::pcsc;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kNoService = "8010001d: Service not available.";
const std::string kNoReaders = "8010002e: Cannot find a smart card reader.";
const std::string kRemoved = "80100069: Card was removed.";
const std::string kInternal = "80100001: Internal error.";

// The ATR virtual cards give: T=0, historical bytes "tavro".
const std::vector<std::uint8_t> kAtr = {0x3B, 0x05, 0x74, 0x61, 0x76, 0x72, 0x6F};

std::string CardPath(const std::string& name) {
  return (std::filesystem::path(TAVRO_CARD_DIR) / name).string();
}

// A reader of the fake, and the card in it.
struct FakeReader {
  std::string name;
  std::uint32_t state = pcsc::kStateEmpty;
  std::shared_ptr<tools::Card> card;  // the virtual card's answers; none for no card
};

FakeReader Empty(std::string name) {
  return {std::move(name), pcsc::kStateEmpty, nullptr};
}

FakeReader WithCard(std::string name, std::shared_ptr<tools::Card> card) {
  return {std::move(name), pcsc::kStatePresent | pcsc::kStateInUse, std::move(card)};
}

std::shared_ptr<tools::Card> CardFromFile(const std::string& file,
                                          const tools::Faults& faults = {}) {
  auto parsed = tools::ReadCardFile(CardPath(file));
  EXPECT_TRUE(parsed) << parsed.error().message;
  auto card = tools::MakeCard(*parsed, faults);
  EXPECT_TRUE(card) << card.error().message;
  return std::shared_ptr<tools::Card>(std::move(*card));
}

// The PC/SC of a machine with readers and cards: cards answer as the
// virtual card does, each exchange takes 10 ms of a fake clock, and every
// context and card is tracked, so that the check cannot leave one open.
class FakePcsc final : public pcsc::Api {
 public:
  std::vector<FakeReader> readers;
  std::optional<std::string> establishFailure;
  std::optional<std::string> listFailure;
  std::optional<std::string> statusFailure;
  std::optional<std::string> connectFailure;
  std::optional<std::string> transmitFailure;
  bool statusTimesOut = false;

  std::chrono::steady_clock::time_point now{};

  std::size_t OpenContexts() const { return contexts_.size(); }
  std::size_t Connected() const { return cards_.size(); }

  model::Result<pcsc::ContextHandle> EstablishContext() override {
    if (establishFailure) {
      return model::Fail(*establishFailure);
    }
    contexts_.insert(++last_);
    return last_;
  }

  model::Status ReleaseContext(pcsc::ContextHandle context) override {
    EXPECT_EQ(contexts_.erase(context), 1u) << "released an unknown context";
    return {};
  }

  model::Result<std::vector<std::string>> ListReaders(pcsc::ContextHandle context) override {
    EXPECT_TRUE(contexts_.contains(context));
    if (listFailure) {
      return model::Fail(*listFailure);
    }
    std::vector<std::string> names;
    for (const FakeReader& reader : readers) {
      names.push_back(reader.name);
    }
    return names;
  }

  model::Result<pcsc::Connection> Connect(pcsc::ContextHandle context,
                                          const std::string& name) override {
    EXPECT_TRUE(contexts_.contains(context));
    if (connectFailure) {
      return model::Fail(*connectFailure);
    }
    for (const FakeReader& reader : readers) {
      if (reader.name == name && reader.card) {
        reader.card->PowerCycle();
        cards_[++last_] = reader.card.get();
        return pcsc::Connection{last_, 1};
      }
    }
    return model::Fail("8010000c: No smart card inserted.");
  }

  model::Result<std::size_t> Transmit(pcsc::CardHandle card, pcsc::Protocol,
                                      std::span<const std::uint8_t> command,
                                      std::span<std::uint8_t> response) override {
    now += 10ms;
    const auto it = cards_.find(card);
    if (it == cards_.end()) {
      ADD_FAILURE() << "transmit to a card that is not connected";
      return model::Fail("not connected");
    }
    if (transmitFailure) {
      return model::Fail(*transmitFailure);
    }
    const auto answer = it->second->Respond(command);
    std::ranges::copy(answer, response.begin());
    return answer.size();
  }

  model::Status Disconnect(pcsc::CardHandle card) override {
    EXPECT_EQ(cards_.erase(card), 1u) << "disconnected a card that is not connected";
    return {};
  }

  model::Result<pcsc::Begun> BeginTransaction(pcsc::CardHandle card) override {
    EXPECT_TRUE(cards_.contains(card)) << "a transaction on a card that is not connected";
    return pcsc::Begun::kBegun;
  }
  model::Status EndTransaction(pcsc::CardHandle card) override {
    EXPECT_TRUE(cards_.contains(card)) << "a transaction ended on a card that is not connected";
    return {};
  }

  model::Result<bool> GetStatusChange(pcsc::ContextHandle context,
                                      std::chrono::milliseconds timeout,
                                      std::span<pcsc::ReaderState> states) override {
    EXPECT_TRUE(contexts_.contains(context));
    EXPECT_EQ(timeout, 0ms) << "the check waited for a change";
    if (statusFailure) {
      return model::Fail(*statusFailure);
    }
    if (statusTimesOut) {
      return false;
    }
    for (pcsc::ReaderState& state : states) {
      EXPECT_EQ(state.currentState, pcsc::kStateUnaware);
      for (const FakeReader& reader : readers) {
        if (reader.name == state.reader) {
          state.eventState = reader.state | pcsc::kStateChanged;
          state.atr = reader.card ? kAtr : std::vector<std::uint8_t>();
        }
      }
    }
    return true;
  }

  model::Status Cancel(pcsc::ContextHandle) override {
    ADD_FAILURE() << "the check cancelled";
    return {};
  }

 private:
  std::set<pcsc::ContextHandle> contexts_;
  std::map<pcsc::CardHandle, tools::Card*> cards_;
  std::uintptr_t last_ = 100;
};

class CardReaderCheckTest : public ::testing::Test {
 protected:
  Results Run() {
    const Context context{kProgram, "/etc/tavro/conf.json", &config_, 0};
    Results results = CheckCardReader(
        context,
        {.bind = [this]() -> model::Result<pcsc::Api*> {
           if (bindFailure_) {
             return model::Fail(*bindFailure_);
           }
           return &pcsc_;
         },
         // The fake's time, read as the check reads it; a read waits for
         // the fake's answers in real time, which they give at once.
         .time = {.now = [this] { return pcsc_.now; }, .sleep = os::RealSteadyTime().sleep},
         .service = {.find =
                         [this](const model::config::Config& config, const Program& program) {
                           EXPECT_EQ(&config, &config_);
                           EXPECT_EQ(program.name, kProgram.name);
                           return running_;
                         },
                     .readers = [this](const RunningService&) { return listed_; },
                     .scan = [](const RunningService&, std::chrono::seconds)
                         -> model::Result<std::optional<model::Policy>> {
                       ADD_FAILURE() << "a card check asked for a scan";
                       return std::nullopt;
                     }}});
    EXPECT_EQ(pcsc_.OpenContexts(), 0u) << "the check left a context open";
    EXPECT_EQ(pcsc_.Connected(), 0u) << "the check left a card connected";
    for (const Result& result : results) {
      EXPECT_EQ(result.fix.empty(), result.status == Status::Ok || result.status == Status::Skipped)
          << result.id << ": " << result.detail;
    }
    return results;
  }

  const Program kProgram{"card_reader_console", false, true, false};
  model::config::Config config_;
  FakePcsc pcsc_;
  std::optional<std::string> bindFailure_;
  std::optional<RunningService> running_;
  model::Result<std::vector<model::Reader>> listed_ = std::vector<model::Reader>{};
};

// Beside this program's own running service, its view of the readers comes
// after the check's own; without one, nothing more.
TEST_F(CardReaderCheckTest, BesideItsRunningServiceSaysWhatTheServiceLists) {
  EXPECT_TRUE(Run().back().id != "card_reader.running");

  running_ = RunningService{77, "card_reader_console", "127.0.0.1", 5000, false, false};
  listed_ = std::vector<model::Reader>{{"Reader 0", true}, {"Reader 1", false}};
  EXPECT_EQ(Run().back(), (Result{"card_reader.running", Status::Ok,
                                  "card_reader_console (pid 77), this program running already on "
                                  "port 5000, lists \"Reader 0\" with a card, \"Reader 1\" without "
                                  "a card in /readers",
                                  ""}));

  running_->webSocket = true;
  listed_ = model::Fail("WebSocket read: the connection was closed");
  const Result silent = Run().back();
  EXPECT_EQ(silent.id, "card_reader.running");
  EXPECT_EQ(silent.status, Status::Warn);
  EXPECT_EQ(silent.detail,
            "card_reader_console (pid 77), this program running already on port 5000, does not "
            "answer its WebSocket's readers: WebSocket read: the connection was closed");
  EXPECT_THAT(silent.fix, HasSubstr("Restart card_reader_console"));
}

using IdsAndStatuses = std::vector<std::pair<std::string, Status>>;

IdsAndStatuses Statuses(const Results& results) {
  IdsAndStatuses statuses;
  for (const Result& result : results) {
    statuses.emplace_back(result.id, result.status);
  }
  return statuses;
}

// The service and the readers: what the check finds before any card.
TEST_F(CardReaderCheckTest, ReportsTheServiceAndTheReaders) {
  const struct {
    std::string name;
    std::optional<std::string> bindFailure;
    std::optional<std::string> establishFailure;
    std::optional<std::string> listFailure;
    std::vector<std::string> readers;
    IdsAndStatuses statuses;
    std::string detail;  // of the last result
    std::string fix;     // of the first result that is not ok, if any
  } cases[] = {
      {"no library",
       "dlopen libpcsclite.so.1: libpcsclite.so.1: cannot open shared object file",
       std::nullopt,
       std::nullopt,
       {},
       {{"card_reader.service", Status::Fail}, {"card_reader.readers", Status::Skipped}},
       "without the PC/SC library",
       "sudo apt install libpcsclite1 pcscd"},
      {"no service",
       std::nullopt,
       kNoService,
       std::nullopt,
       {},
       {{"card_reader.service", Status::Fail}, {"card_reader.readers", Status::Skipped}},
       "without the smart-card service",
       "sudo systemctl start pcscd.socket"},
      {"no reader, as pcsc-lite says it",
       std::nullopt,
       std::nullopt,
       kNoReaders,
       {},
       {{"card_reader.service", Status::Ok}, {"card_reader.readers", Status::Fail}},
       "no card reader is connected: SCardListReaders: " + kNoReaders,
       "check that it appears in `pcsc_scan`"},
      {"no reader in an empty list",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       {{"card_reader.service", Status::Ok}, {"card_reader.readers", Status::Fail}},
       "no card reader is connected",
       "Plug in the card reader"},
      {"a listing that fails",
       std::nullopt,
       std::nullopt,
       kInternal,
       {},
       {{"card_reader.service", Status::Ok}, {"card_reader.readers", Status::Fail}},
       "SCardListReaders: " + kInternal,
       "sudo systemctl start pcscd.socket"},
      {"two empty readers",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"Virtual PCD 00 00", "Virtual PCD 00 01"},
       {{"card_reader.service", Status::Ok},
        {"card_reader.readers", Status::Ok},
        {"card_reader.reader", Status::Ok},
        {"card_reader.reader", Status::Ok}},
       "\"Virtual PCD 00 01\": no card",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pcsc_ = FakePcsc();
    bindFailure_ = c.bindFailure;
    pcsc_.establishFailure = c.establishFailure;
    pcsc_.listFailure = c.listFailure;
    for (const std::string& reader : c.readers) {
      pcsc_.readers.push_back(Empty(reader));
    }
    const Results results = Run();
    EXPECT_EQ(Statuses(results), c.statuses);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back().detail, c.detail);
    for (const Result& result : results) {
      if (result.status == Status::Fail) {
        EXPECT_THAT(result.fix, HasSubstr(c.fix));
        break;
      }
    }
  }
}

TEST_F(CardReaderCheckTest, TheServiceFailureCarriesThePcscTextAsTheProgramHasIt) {
  bindFailure_ = "dlopen libpcsclite.so.1: file too short";
  EXPECT_EQ(Run().front().detail, "PC/SC library error: dlopen libpcsclite.so.1: file too short");
  bindFailure_.reset();
  pcsc_.establishFailure = kNoService;
  EXPECT_EQ(Run().front().detail,
            "the smart-card service does not answer: SCardEstablishContext: " + kNoService);
}

TEST_F(CardReaderCheckTest, NamesTheReadersInTheirOrder) {
  pcsc_.readers = {Empty("B reader"), Empty("A reader")};
  const Results results = Run();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[1].detail, "2 readers: \"B reader\", \"A reader\"");
  EXPECT_EQ(results[2].detail, "\"B reader\": no card");
  EXPECT_EQ(results[3].detail, "\"A reader\": no card");
}

// Each sample card: its type and which members it fills, never a value.
TEST_F(CardReaderCheckTest, ReportsTheCardTypeAndTheMembersFilledOfEachSampleCard) {
  const std::string mhi =
      "surname, name, patronymic, birth date, gender, policy number, issue date filled; "
      "insurance account number empty";
  const std::string rk =
      "surname, name, patronymic, birth date, policy number, insurance account number filled; "
      "gender, issue date empty";
  const std::string kzno =
      "surname, name, patronymic, birth date, insurance account number filled; gender, policy "
      "number, issue date empty";
  const struct {
    std::string file;
    std::string type;
    std::string members;
  } cards[] = {
      {"mhi_ivanova.card", "MHICard", mhi},      {"mhi_semyonov.card", "MHICard", mhi},
      {"mhi_rimskaya.card", "MHICard", mhi},     {"rk_petrov.card", "RKSberCard", rk},
      {"rk_vodkin.card", "RKSberCard", rk},      {"kzno_sidorova.card", "KZNOCard", kzno},
      {"kzno_semyonova.card", "KZNOCard", kzno},
  };
  for (const auto& card : cards) {
    SCOPED_TRACE(card.file);
    pcsc_ = FakePcsc();
    pcsc_.readers = {WithCard("Reader 0", CardFromFile(card.file))};
    const Results results = Run();
    ASSERT_EQ(results.size(), 3u);
    const Result& reader = results[2];
    EXPECT_EQ(reader.status, Status::Ok);
    EXPECT_THAT(
        reader.detail,
        HasSubstr("\"Reader 0\": a card, ATR 3B 05 74 61 76 72 6F, read as " + card.type + " in "));
    EXPECT_THAT(reader.detail, ::testing::EndsWith(" ms; " + card.members));

    // No value of the card's record, anywhere in the report.
    const model::Policy expected = tools::ReadCardFile(CardPath(card.file))->expected;
    for (const std::string* value :
         {&expected.Name, &expected.Surname, &expected.Patronymic, &expected.BirthDate,
          &expected.Number, &expected.IssueDate, &expected.InsuranceNumber}) {
      if (value->empty()) {
        continue;
      }
      for (const Result& result : results) {
        EXPECT_THAT(result.detail, Not(HasSubstr(*value)));
        EXPECT_THAT(result.fix, Not(HasSubstr(*value)));
      }
    }
  }
}

TEST_F(CardReaderCheckTest, TheReadTimeIsTheClocksFromConnectToTheLastAnswer) {
  // MHI: five exchanges of 10 ms each on the fake clock.
  pcsc_.readers = {WithCard("Reader 0", CardFromFile("mhi_ivanova.card"))};
  EXPECT_THAT(Run().back().detail, HasSubstr("read as MHICard in 50 ms;"));
  // KZNO: the MHI and RK sequences fail first, each at its first command.
  pcsc_.readers = {WithCard("Reader 0", CardFromFile("kzno_sidorova.card"))};
  EXPECT_THAT(Run().back().detail, HasSubstr("read as KZNOCard in 50 ms;"));
}

// Cards that do not give a record: a warning when the card answers but no
// type reads it, a failure when PC/SC fails.
TEST_F(CardReaderCheckTest, ReportsCardsThatDoNotRead) {
  const struct {
    std::string name;
    std::shared_ptr<tools::Card> card;
    std::optional<std::string> connectFailure;
    std::optional<std::string> transmitFailure;
    Status status;
    std::string detail;
    std::string fix;
  } cases[] = {
      {"a card of no known type", tools::MakeUnknownCard({}), std::nullopt, std::nullopt,
       Status::Warn, "which no card type reads (", "not a policy card"},
      {"a card that fails mid-sequence",
       CardFromFile("mhi_ivanova.card", {.failAt = 4, .finalStatus = std::nullopt}), std::nullopt,
       std::nullopt, Status::Warn, "): Card read data error", "not a policy card"},
      {"a record that does not decode",
       CardFromFile("rk_petrov.card",
                    {.failAt = 0, .finalStatus = std::array<std::uint8_t, 2>{0x6A, 0x83}}),
       std::nullopt, std::nullopt, Status::Warn,
       "read as RKSberCard in 40 ms, but its record does not decode: TLV Invalid: null",
       "try another policy card"},
      {"a connect that fails", CardFromFile("mhi_ivanova.card"), kRemoved, std::nullopt,
       Status::Fail, "whose read failed (0 ms): " + kRemoved, "put it in again"},
      {"a transmit that fails", CardFromFile("mhi_ivanova.card"), std::nullopt, kRemoved,
       Status::Fail, "whose read failed (30 ms): " + kRemoved, "put it in again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pcsc_ = FakePcsc();
    pcsc_.readers = {WithCard("Reader 0", c.card), Empty("Reader 1")};
    pcsc_.connectFailure = c.connectFailure;
    pcsc_.transmitFailure = c.transmitFailure;
    const Results results = Run();
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[2].status, c.status);
    EXPECT_THAT(results[2].detail, HasSubstr("\"Reader 0\": a card, ATR 3B 05 74 61 76 72 6F, "));
    EXPECT_THAT(results[2].detail, HasSubstr(c.detail));
    EXPECT_THAT(results[2].fix, HasSubstr(c.fix));
    // The next reader is still looked at.
    EXPECT_EQ(results[3].detail, "\"Reader 1\": no card");
  }
}

TEST_F(CardReaderCheckTest, AReaderWhoseStateIsUnknownFails) {
  const struct {
    std::string name;
    std::optional<std::string> statusFailure;
    bool timesOut;
    std::uint32_t state;
    std::string detail;
  } cases[] = {
      {"a failed query", kInternal, false, pcsc::kStateEmpty,
       "\"Reader 0\": SCardGetStatusChange: " + kInternal},
      {"a query that times out", std::nullopt, true, pcsc::kStateEmpty,
       "\"Reader 0\": the system does not tell whether a card is in it (unknown or unavailable)"},
      {"an unavailable reader", std::nullopt, false, pcsc::kStateUnavailable,
       "\"Reader 0\": the system does not tell whether a card is in it (unknown or unavailable)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pcsc_ = FakePcsc();
    pcsc_.readers = {{"Reader 0", c.state, nullptr}};
    pcsc_.statusFailure = c.statusFailure;
    pcsc_.statusTimesOut = c.timesOut;
    const Results results = Run();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2].status, Status::Fail);
    EXPECT_EQ(results[2].detail, c.detail);
    EXPECT_THAT(results[2].fix, HasSubstr("pcsc_scan"));
  }
}

TEST(AtrTextTest, WritesUpperCaseBytesApart) {
  EXPECT_EQ(AtrText(std::vector<std::uint8_t>{0x3B, 0x8F, 0x01}), "3B 8F 01");
  EXPECT_EQ(AtrText(std::vector<std::uint8_t>{0x0a}), "0A");
  EXPECT_EQ(AtrText({}), "unknown");
}

}  // namespace
}  // namespace tavro::check::card_reader

#include <chrono>
#include <dlfcn.h>
#include <filesystem>
#include <future>
#include <link.h>
#include <memory>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/card_console.hpp"
#include "support/http_client.hpp"
#include "support/pcsc_client.hpp"
#include "support/pcscd.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/sample_cards.hpp"
#include "support/sample_scan.hpp"
#include "support/scanner_sim.hpp"
#include "support/service_under_test.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::kIvanovaJson;
using testing::kPetrovJson;
using testing::kReadError;
using testing::kSemyonovJson;
using testing::kSidorovaJson;

TEST_F(CardReaderConsoleTest, ServesEachCardTypeInTheFirstReader) {
  StartConsole();
  const struct {
    std::string file;
    std::string json;
  } cards[] = {
      {"mhi_ivanova.card", kIvanovaJson},
      {"mhi_semyonov.card", kSemyonovJson},
      {"rk_petrov.card", kPetrovJson},
      {"kzno_sidorova.card", kSidorovaJson},
  };
  for (const auto& card : cards) {
    SCOPED_TRACE(card.file);
    Insert(0, card.file);
    EXPECT_EQ(WaitFor("/data", card.json), card.json) << console_->Stderr();
    EXPECT_EQ(Get("/data").first, "HTTP/1.1 200 OK");
    EXPECT_EQ(Get("/readers"),
              std::make_pair(std::string("HTTP/1.1 200 OK"), Readers(true, false)));
    ASSERT_TRUE(cards_->Remove(0));
    EXPECT_EQ(WaitFor("/readers", Readers(false, false)), Readers(false, false));
  }
}

// The first reader whose card reads wins, in listed order.
TEST_F(CardReaderConsoleTest, ReadsTheFirstReaderWhoseCardReads) {
  StartConsole();
  EXPECT_EQ(WaitFor("/readers", Readers(false, false)), Readers(false, false));
  EXPECT_EQ(Get("/data"),
            std::make_pair(std::string("HTTP/1.1 500 Internal Server Error"), kReadError));

  // Empty, then a card.
  Insert(1, "mhi_ivanova.card");
  EXPECT_EQ(WaitFor("/data", kIvanovaJson), kIvanovaJson) << console_->Stderr();

  // A card of no known type, then a card.
  Insert(0, "unknown");
  EXPECT_EQ(WaitFor("/readers", Readers(true, true)), Readers(true, true));
  EXPECT_EQ(Get("/data").second, kIvanovaJson);

  // Two cards: the first wins.
  ASSERT_TRUE(cards_->Remove(0));
  Insert(0, "kzno_sidorova.card");
  EXPECT_EQ(WaitFor("/data", kSidorovaJson), kSidorovaJson) << console_->Stderr();

  // Both empty.
  ASSERT_TRUE(cards_->Remove(0));
  ASSERT_TRUE(cards_->Remove(1));
  EXPECT_EQ(WaitFor("/data", kReadError), kReadError);
}

TEST_F(CardReaderConsoleTest, CardsThatDoNotReadAreErrors) {
  StartConsole();
  const struct {
    std::string card;
    std::string options;
    std::string error;
  } cases[] = {
      {"unknown", "", kReadError},
      // Every read of this card fails at its MHI sequence's fourth command.
      {"mhi_ivanova.card", "fail=4", kReadError},
      {"rk_petrov.card", "final=6A83", "TLV Invalid: null\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.card + " " + c.options);
    Insert(0, c.card, c.options);
    EXPECT_EQ(WaitFor("/readers", Readers(true, false)), Readers(true, false));
    EXPECT_EQ(Get("/data"),
              std::make_pair(std::string("HTTP/1.1 500 Internal Server Error"), c.error));
    ASSERT_TRUE(cards_->Remove(0));
    EXPECT_EQ(WaitFor("/readers", Readers(false, false)), Readers(false, false));
  }
}

TEST_F(CardReaderConsoleTest, ConcurrentReadsOfASlowCardAllGetTheWholeCard) {
  StartConsole();
  // Each answer takes 20 ms: reads that overlapped would mix their commands.
  Insert(0, "mhi_semyonov.card", "delay=20");
  ASSERT_EQ(WaitFor("/data", kSemyonovJson), kSemyonovJson) << console_->Stderr();
  std::vector<std::future<std::pair<std::string, std::string>>> answers;
  for (int i = 0; i < 20; ++i) {
    answers.push_back(std::async(std::launch::async, [this] { return Get("/data"); }));
  }
  for (auto& answer : answers) {
    EXPECT_EQ(answer.get(), std::make_pair(std::string("HTTP/1.1 200 OK"), kSemyonovJson));
  }
}

// Two programs reading one card (a second instance, -check beside the
// service, another program's signing tool) each read it in a transaction:
// the card sees one read's commands whole, then the other's, and every read
// gets the card's record, or at worst is told that the card is in use.
TEST_F(CardReaderConsoleTest, TwoProgramsReadingOneCardNeverInterleave) {
  StartConsole();
  testing::ServiceUnderTest other(TAVRO_CARD_READER_CONSOLE_PATH);
  const auto started =
      other.Start({.sections = R"("device": {"serial_port": ""})", .env = pcscd_.Environment()});
  ASSERT_TRUE(started) << started.error().message;
  Insert(0, "mhi_semyonov.card");
  ASSERT_EQ(WaitFor("/data", kSemyonovJson), kSemyonovJson) << console_->Stderr();

  constexpr int kThreads = 4;  // two on each program
  constexpr int kReads = 50;   // each
  std::vector<std::future<std::vector<std::string>>> polls;
  for (int t = 0; t < kThreads; ++t) {
    const std::uint16_t port = t % 2 == 0 ? Port() : other.Port();
    polls.push_back(std::async(std::launch::async, [port] {
      std::vector<std::string> unexpected;
      for (int i = 0; i < kReads; ++i) {
        const std::string answer = testing::GetAnswer(port, "/data");
        const std::string status = answer.substr(0, answer.find("\r\n"));
        const std::string body = testing::ResponseBody(answer);
        const bool record = status == "HTTP/1.1 200 OK" && body == kSemyonovJson;
        const bool inUse =
            status == "HTTP/1.1 500 Internal Server Error" && body == testing::kCardInUseError;
        if (!record && !inUse) {
          unexpected.push_back(status + ": " + body);
        }
      }
      return unexpected;
    }));
  }
  std::vector<std::string> unexpected;
  for (auto& poll : polls) {
    for (std::string& answer : poll.get()) {
      unexpected.push_back(std::move(answer));
    }
  }
  EXPECT_THAT(unexpected, ::testing::IsEmpty())
      << unexpected.size() << " of " << kThreads * kReads << " reads";
  const auto whole = cards_->Sequence();
  EXPECT_TRUE(whole) << whole.error().message;
}

// Another program holds the card in a long transaction: a read gives up
// after a bounded wait and says the card is in use (pcscd holds even the
// connect meanwhile), the reader still shows its card, and once that program
// is done the card reads again.
TEST_F(CardReaderConsoleTest, ACardHeldByAnotherProgramIsInUse) {
  StartConsole();
  Insert(0, "mhi_semyonov.card");
  Insert(1, "rk_petrov.card");
  ASSERT_EQ(WaitFor("/data", kSemyonovJson), kSemyonovJson) << console_->Stderr();
  testing::UsePcscd(pcscd_);
  auto context = testing::PcscContext::Establish();
  ASSERT_TRUE(context) << context.error().message;
  auto card = context->Connect(PrivatePcscd::ReaderName(0));
  ASSERT_TRUE(card) << card.error().message;
  ASSERT_TRUE(card->BeginTransaction());

  const auto inUse =
      std::make_pair(std::string("HTTP/1.1 500 Internal Server Error"), testing::kCardInUseError);
  EXPECT_EQ(Get("/data"), inUse) << console_->Stderr();
  EXPECT_EQ(Get("/data"), inUse) << "at once, while the first read's connect still waits";
  EXPECT_EQ(Get("/readers"), std::make_pair(std::string("HTTP/1.1 200 OK"), Readers(true, true)));

  ASSERT_TRUE(card->EndTransaction());
  EXPECT_EQ(WaitFor("/data", kSemyonovJson), kSemyonovJson) << console_->Stderr();
}

TEST_F(CardReaderConsoleTest, SurvivesPcscdGoingAwayAndComingBack) {
  StartConsole();
  Insert(0, "rk_petrov.card");
  ASSERT_EQ(WaitFor("/data", kPetrovJson), kPetrovJson) << console_->Stderr();

  pcscd_.Stop();
  const auto readers = Get("/readers");
  EXPECT_EQ(readers.first, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(readers.second, "8010001d: Service not available.\n");
  const auto data = Get("/data");
  EXPECT_EQ(data.first, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(data.second, "8010001d: Service not available.\n");

  ASSERT_TRUE(pcscd_.Start()) << pcscd_.Log();
  // The card lost its reader with pcscd; it goes in again.
  Insert(0, "kzno_sidorova.card");
  EXPECT_EQ(WaitFor("/data", kSidorovaJson), kSidorovaJson) << console_->Stderr();
  EXPECT_EQ(Get("/readers").second, Readers(true, false));
}

TEST_F(CardReaderConsoleTest, ASubscribedPageGetsAnInsertedCard) {
  StartConsole(R"("use_ws": true)");
  testing::WsPage page(Port());
  ASSERT_TRUE(page.Open()) << page.Answer();
  page.SendText(R"({"type":"readers"})");
  EXPECT_EQ(page.ReadMessage(8s), R"({"type":"readers","data":)" + Readers(false, false) + "}\n");

  Insert(0, "mhi_ivanova.card");
  EXPECT_EQ(page.ReadMessage(8s), R"({"type":"data","data":)" + kIvanovaJson + "}\n");
}

// Where the dynamic linker finds libpcsclite.so.1 for this process, or empty.
std::string PcscLibraryPath() {
  void* library = ::dlopen("libpcsclite.so.1", RTLD_LAZY | RTLD_NOLOAD);
  if (library == nullptr) {
    library = ::dlopen("libpcsclite.so.1", RTLD_LAZY);
  }
  link_map* map = nullptr;
  if (library == nullptr || ::dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    return {};
  }
  return std::filesystem::canonical(map->l_name).string();
}

TEST_F(CardReaderConsoleTest, AMissingPcscLibraryEndsTheProgramAtStart) {
  const std::string library = PcscLibraryPath();
  ASSERT_FALSE(library.empty()) << "libpcsclite.so.1 is not installed";
  // An empty file in the library's place, in a mount namespace of its own.
  console_.Spawn({.program = "/usr/bin/unshare",
                  .args = {"--mount", "sh", "-c", "mount --bind /dev/null \"$0\" && exec \"$1\"",
                           library, TAVRO_CARD_READER_CONSOLE_PATH}});
  const auto exit = console_->Wait();
  const std::string err = console_->Stderr();
  EXPECT_EQ(exit.status, 1) << err;
  EXPECT_THAT(err, ::testing::HasSubstr("PC/SC library error: dlopen libpcsclite.so.1: "));
  EXPECT_THAT(err, ::testing::HasSubstr("file too short"));
  // It ends before it reads its configuration or logs its banner.
  EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr("Application:")));
}

// The combined programs: a card reader and a scanner on a pseudo-terminal.
class MixProgramTest : public CardReaderConsoleTest {
 protected:
  void StartScanner() {
    scanner_ = std::make_unique<testing::ScannerSim>(TAVRO_SCANNER_SIM_PATH, dir_.path());
    ASSERT_TRUE(scanner_->Ready()) << scanner_->Ready().error().message;
  }

  std::unique_ptr<testing::ScannerSim> scanner_;
};

const std::string& kScanJson = testing::kIvanovScanJson;

TEST_F(MixProgramTest, AFreshScanWinsOverTheCardForFiveSeconds) {
  StartScanner();
  Insert(0, "rk_petrov.card");
  StartProgram(TAVRO_MIX_CONSOLE_PATH, "", "scanner.tty");
  const std::string readers =
      Readers(true, false)
          .insert(Readers(true, false).size() - 1, R"(,{"name":"scanner","card":true})");
  EXPECT_EQ(WaitFor("/readers", readers), readers) << console_->Stderr();
  EXPECT_EQ(WaitFor("/data", kPetrovJson), kPetrovJson);

  // Scans within 1.5 s of the start are taken for repeats and dropped.
  const auto scanned =
      scanner_->ScanUntil(testing::kIvanovScan, [&] { return Get("/data").second == kScanJson; });
  ASSERT_TRUE(scanned) << scanned.error().message << console_->Stderr();
  // Then the card again, once the scan is five seconds old.
  EXPECT_EQ(WaitFor("/data", kPetrovJson, 8s), kPetrovJson);
  EXPECT_GE(Clock::now() - *scanned, 5s);
}

TEST_F(MixProgramTest, TheServiceStartedFromAConsoleStopsOnCtrlCWithStatusZero) {
  StartScanner();
  Insert(0, "mhi_ivanova.card");
  StartProgram(TAVRO_MIX_SERVICE_PATH, "", "scanner.tty");
  EXPECT_EQ(WaitFor("/data", kIvanovaJson), kIvanovaJson) << console_->Stderr();
  console_->Signal(SIGINT);
  const auto exit = console_->Wait();
  EXPECT_EQ(exit.status, 0);
  EXPECT_THAT(console_->Stderr(), ::testing::Not(::testing::HasSubstr("E: ")));
}

}  // namespace
}  // namespace tavro

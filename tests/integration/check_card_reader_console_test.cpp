// -check of the programs with a card reader, on a pcscd of the test's own
// with vpcd's two virtual readers and the virtual card.
#include <chrono>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <link.h>
#include <memory>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "card_file.hpp"
#include "integration/card_console.hpp"
#include "support/check_report.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/sample_scan.hpp"
#include "support/scanner_sim.hpp"
#include "support/service_under_test.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using testing::CheckEntry;
using testing::CheckReport;
using ::testing::HasSubstr;
using ::testing::Not;

struct CheckRun {
  int status = -1;
  CheckReport report;
  std::string out;
  std::string err;
};

// Runs `program` -check -checkJson in the folder of `under`, with
// `sections` in its conf.json and `env` added to its environment.
CheckRun Check(testing::ServiceUnderTest& under, const std::string& program,
               const std::map<std::string, std::string>& env, const std::string& sections = "") {
  under.Spawn({.program = program,
               .args = {"-check", "-checkJson"},
               .sections = sections.empty() ? R"("device": {"serial_port": ""})" : sections,
               .env = env});
  const testing::Process::Exit exit = under->Wait(20s);
  CheckRun run{exit.status, {}, under->Stdout(), under->Stderr()};
  auto report = testing::ParseCheckReport(run.out);
  EXPECT_TRUE(report) << report.error().message << "\n" << run.err;
  if (report) {
    run.report = std::move(*report);
  }
  return run;
}

std::vector<std::string> Statuses(const std::vector<CheckEntry>& entries) {
  std::vector<std::string> statuses;
  for (const CheckEntry& entry : entries) {
    statuses.push_back(entry.status);
  }
  return statuses;
}

// The values a card file's record holds, none of which a report may show.
std::vector<std::string> PersonalValues(const std::string& file) {
  const auto card = tools::ReadCardFile(CardFile(file));
  if (!card) {
    ADD_FAILURE() << card.error().message;
    return {};
  }
  std::vector<std::string> values;
  for (const std::string* value :
       {&card->expected.Name, &card->expected.Surname, &card->expected.Patronymic,
        &card->expected.BirthDate, &card->expected.Number, &card->expected.IssueDate,
        &card->expected.InsuranceNumber}) {
    if (!value->empty()) {
      values.push_back(*value);
    }
  }
  EXPECT_FALSE(values.empty());
  return values;
}

using CheckCardReaderConsoleTest = CardReaderConsoleTest;

// The sample cards, two at a time, one in each reader.
const std::vector<std::vector<std::string>> kCardPairs = {
    {"mhi_ivanova.card", "rk_petrov.card"},
    {"kzno_sidorova.card", "mhi_semyonov.card"},
    {"rk_vodkin.card", "mhi_rimskaya.card"},
    {"kzno_semyonova.card"},
};

TEST(CheckSampleCardPairsTest, HoldEverySampleCard) {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(TAVRO_CARD_DIR)) {
    if (entry.path().extension() == ".card") {
      files.insert(entry.path().filename().string());
    }
  }
  std::set<std::string> paired;
  for (const auto& pair : kCardPairs) {
    paired.insert(pair.begin(), pair.end());
  }
  EXPECT_EQ(paired, files);
}

class CheckSampleCardsTest : public CheckCardReaderConsoleTest,
                             public ::testing::WithParamInterface<std::vector<std::string>> {};

// Each reader's card is named by its type, and the report holds nothing of
// what the card holds.
TEST_P(CheckSampleCardsTest, NamesTheCardTypeAndNothingTheCardHolds) {
  const std::vector<std::string>& files = GetParam();
  for (std::size_t reader = 0; reader < files.size(); ++reader) {
    Insert(static_cast<int>(reader), files[reader]);
  }
  const CheckRun run = Check(console_, TAVRO_CARD_READER_CONSOLE_PATH, pcscd_.Environment());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.report.program, "card_reader_console");
  EXPECT_THAT(Statuses(run.report.Of("card_reader.service")), ::testing::ElementsAre("ok"));
  EXPECT_THAT(Statuses(run.report.Of("card_reader.readers")), ::testing::ElementsAre("ok"));
  const auto readers = run.report.Of("card_reader.reader");
  ASSERT_EQ(readers.size(), 2u) << run.out;
  for (std::size_t reader = 0; reader < files.size(); ++reader) {
    SCOPED_TRACE(files[reader]);
    const auto card = tools::ReadCardFile(CardFile(files[reader]));
    ASSERT_TRUE(card) << card.error().message;
    EXPECT_EQ(readers[reader].status, "ok") << readers[reader].detail;
    EXPECT_THAT(
        readers[reader].detail,
        HasSubstr("\"" + PrivatePcscd::ReaderName(static_cast<int>(reader)) +
                  "\": a card, ATR 3B 05 74 61 76 72 6F, read as " + card->cardType + " in "));
    EXPECT_THAT(readers[reader].detail, HasSubstr(" filled"));
    for (const std::string& value : PersonalValues(files[reader])) {
      EXPECT_THAT(run.out, Not(HasSubstr(value)));
      EXPECT_THAT(run.report.Words(), Not(HasSubstr(value)));
    }
  }
  if (files.size() == 1) {
    EXPECT_EQ(readers[1].detail, "\"" + PrivatePcscd::ReaderName(1) + "\": no card");
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, CheckSampleCardsTest, ::testing::ValuesIn(kCardPairs),
                         [](const auto& test) {
                           std::string name;
                           for (const std::string& file : test.param) {
                             name += (name.empty() ? "" : "_") + file.substr(0, file.find('.'));
                           }
                           return name;
                         });

TEST_F(CheckCardReaderConsoleTest, EmptyReadersAreFine) {
  const CheckRun run = Check(console_, TAVRO_CARD_READER_CONSOLE_PATH, pcscd_.Environment());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const auto readers = run.report.Of("card_reader.reader");
  ASSERT_EQ(readers.size(), 2u) << run.out;
  for (int reader = 0; reader < 2; ++reader) {
    EXPECT_EQ(readers[reader].status, "ok");
    EXPECT_EQ(readers[reader].detail, "\"" + PrivatePcscd::ReaderName(reader) + "\": no card");
  }
}

TEST_F(CheckCardReaderConsoleTest, ACardNoTypeReadsIsAWarning) {
  Insert(1, "unknown");
  const CheckRun run = Check(console_, TAVRO_CARD_READER_CONSOLE_PATH, pcscd_.Environment());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.report.status, "warn");
  const auto readers = run.report.Of("card_reader.reader");
  ASSERT_EQ(readers.size(), 2u) << run.out;
  EXPECT_EQ(readers[0].status, "ok");
  EXPECT_EQ(readers[1].status, "warn");
  EXPECT_THAT(readers[1].detail, HasSubstr("\"" + PrivatePcscd::ReaderName(1) +
                                           "\": a card, ATR 3B 05 74 61 76 72 6F, which no card "
                                           "type reads ("));
  EXPECT_THAT(readers[1].detail, HasSubstr("): Card read data error"));
  EXPECT_THAT(readers[1].fix, HasSubstr("not a policy card"));
}

TEST_F(CheckCardReaderConsoleTest, PcscdNotRunningFails) {
  pcscd_.Stop();
  const CheckRun run = Check(console_, TAVRO_CARD_READER_CONSOLE_PATH, pcscd_.Environment());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.report.status, "fail");
  const auto service = run.report.Of("card_reader.service");
  ASSERT_EQ(service.size(), 1u) << run.out;
  EXPECT_EQ(service[0].status, "fail");
  EXPECT_EQ(service[0].detail,
            "the smart-card service does not answer: SCardEstablishContext: 8010001d: Service "
            "not available.");
  EXPECT_THAT(service[0].fix, HasSubstr("systemctl start pcscd.socket"));
  EXPECT_THAT(Statuses(run.report.Of("card_reader.readers")), ::testing::ElementsAre("skipped"));
  // The rest of the report is there all the same.
  EXPECT_THAT(Statuses(run.report.Of("log")), ::testing::ElementsAre("ok"));
}

// Where the dynamic linker finds libpcsclite.so.1 for this process, or empty.
std::string PcscLibraryPath() {
  void* library = ::dlopen("libpcsclite.so.1", RTLD_LAZY);
  link_map* map = nullptr;
  if (library == nullptr || ::dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    return {};
  }
  return std::filesystem::canonical(map->l_name).string();
}

// Where the program ends at once without its PC/SC library, the check says
// so, with the fix, and goes on.
TEST_F(CheckCardReaderConsoleTest, AMissingPcscLibraryIsReportedNotFatal) {
  const std::string library = PcscLibraryPath();
  ASSERT_FALSE(library.empty()) << "libpcsclite.so.1 is not installed";
  // An empty file in the library's place, in a mount namespace of its own.
  console_.Spawn({.program = "/usr/bin/unshare",
                  .args = {"--mount", "sh", "-c",
                           "mount --bind /dev/null \"$0\" && exec \"$1\" -check -checkJson",
                           library, TAVRO_CARD_READER_CONSOLE_PATH},
                  .sections = R"("device": {"serial_port": ""})"});
  const testing::Process::Exit exit = console_->Wait(20s);
  const auto report = testing::ParseCheckReport(console_->Stdout());
  ASSERT_TRUE(report) << report.error().message << console_->Stderr();
  EXPECT_EQ(exit.status, 1);
  const auto service = report->Of("card_reader.service");
  ASSERT_EQ(service.size(), 1u) << console_->Stdout();
  EXPECT_EQ(service[0].status, "fail");
  EXPECT_THAT(service[0].detail, HasSubstr("PC/SC library error: dlopen libpcsclite.so.1: "));
  EXPECT_THAT(service[0].detail, HasSubstr("file too short"));
  EXPECT_THAT(service[0].fix, HasSubstr("sudo apt install libpcsclite1 pcscd"));
  EXPECT_THAT(Statuses(report->Of("log")), ::testing::ElementsAre("ok"));
}

// The README's way: the program serving, then -check with the same
// configuration. The check reads the cards beside the service (card reads
// are transactions) and tells what the service itself lists, asked as it
// serves (REST or WebSocket); mix_console's scanner is held by the service,
// as it should be. Nothing fails.
TEST_F(CheckCardReaderConsoleTest, BesideItsOwnRunningServiceTheCheckPasses) {
  testing::ScannerSim scanner(TAVRO_SCANNER_SIM_PATH, dir_.path());
  ASSERT_TRUE(scanner.Ready()) << scanner.Ready().error().message;
  Insert(0, "mhi_ivanova.card");
  const struct {
    std::string program;
    std::string name;
    std::string server;
    std::string serialPort;
  } cases[] = {
      {TAVRO_CARD_READER_CONSOLE_PATH, "card_reader_console", "", ""},
      {TAVRO_CARD_READER_CONSOLE_PATH, "card_reader_console", R"("use_ws": true)", ""},
      {TAVRO_MIX_CONSOLE_PATH, "mix_console", "", "scanner.tty"},
      {TAVRO_MIX_CONSOLE_PATH, "mix_console", R"("use_ws": true)", "scanner.tty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.server);
    StartProgram(c.program, c.server, c.serialPort);
    const bool mix = !c.serialPort.empty();
    if (c.server.empty()) {
      // Until the service sees the card and, for mix, holds its scanner.
      EXPECT_EQ(WaitFor("/readers", Readers(true, false, mix)), Readers(true, false, mix));
    } else if (mix) {
      // Until the service holds its scanner (TIOCEXCL on the terminal).
      const auto terminal = std::filesystem::canonical(dir_ / "scanner.tty");
      EXPECT_TRUE(testing::PollUntil(
          [&] {
            const int fd = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            int exclusive = 0;
            const bool held = fd >= 0 && ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive;
            if (fd >= 0) {
              ::close(fd);
            }
            return held;
          },
          5s));
    }
    const auto service = console_.Release();
    const std::string pid = std::to_string(service->Pid());
    const std::string sections = R"("device": {"serial_port": ")" + c.serialPort + R"("})";
    console_.Spawn({.program = c.program,
                    .args = {"-check", "-checkJson"},
                    .server = c.server,
                    .sections = sections,
                    .env = pcscd_.Environment(),
                    .port = console_.Port()});
    const testing::Process::Exit exit = console_->Wait(30s);
    const auto report = testing::ParseCheckReport(console_->Stdout());
    ASSERT_TRUE(report) << report.error().message << console_->Stderr();
    EXPECT_EQ(exit.status, 0) << console_->Stdout() << console_->Stderr();
    EXPECT_NE(report->status, "fail") << console_->Stdout();
    const auto running = report->Of("card_reader.running");
    ASSERT_EQ(running.size(), 1u) << console_->Stdout();
    EXPECT_EQ(running[0].status, "ok");
    EXPECT_EQ(running[0].detail,
              c.name + " (pid " + pid + "), this program running already on port " +
                  std::to_string(console_.Port()) + ", lists \"" + PrivatePcscd::ReaderName(0) +
                  "\" with a card, \"" + PrivatePcscd::ReaderName(1) + "\" without a card" +
                  (mix ? ", \"scanner\"" : "") + " in " +
                  (c.server.empty() ? "/readers" : "its WebSocket's readers"));
    const auto readers = report->Of("card_reader.reader");
    ASSERT_EQ(readers.size(), 2u) << console_->Stdout();
    EXPECT_EQ(readers[0].status, "ok") << readers[0].detail;
    EXPECT_THAT(readers[0].detail, HasSubstr("read as MHICard"));
    if (mix) {
      const auto open = report->Of("scanner.open");
      ASSERT_EQ(open.size(), 1u);
      EXPECT_EQ(open[0].status, "ok") << open[0].detail;
      EXPECT_THAT(open[0].detail, HasSubstr("is held by mix_console (pid " + pid + ")"));
    }
    EXPECT_TRUE(service->Running());
  }
}

// mix_console checks both its devices: a card in a reader, and the scanner
// on a pseudo-terminal.
TEST_F(CheckCardReaderConsoleTest, TheMixProgramChecksBothDevices) {
  testing::ScannerSim scanner(TAVRO_SCANNER_SIM_PATH, dir_.path());
  ASSERT_TRUE(scanner.Ready()) << scanner.Ready().error().message;
  Insert(0, "mhi_ivanova.card");
  const CheckRun run = Check(console_, TAVRO_MIX_CONSOLE_PATH, pcscd_.Environment(),
                             R"("device": {"serial_port": "scanner.tty"})");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.report.program, "mix_console");
  std::vector<std::string> ids;
  for (const CheckEntry& entry : run.report.checks) {
    if (entry.id.starts_with("card_reader.") || entry.id.starts_with("scanner.")) {
      ids.push_back(entry.id + " " + entry.status);
    }
  }
  EXPECT_THAT(ids,
              ::testing::ElementsAre("card_reader.service ok", "card_reader.readers ok",
                                     "card_reader.reader ok", "card_reader.reader ok",
                                     "scanner.port ok", "scanner.open ok", "scanner.scan skipped"))
      << run.out;
  EXPECT_THAT(run.report.Of("card_reader.reader").at(0).detail, HasSubstr("read as MHICard"));
}

}  // namespace
}  // namespace tavro

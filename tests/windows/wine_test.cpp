// The Windows programs, run under Wine, seen from this side over real
// sockets: the same answers as on Linux through Winsock, OpenSSL built for
// Windows, a COM port and winscard.dll.
#include "windows/wine.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/matchers.hpp"
#include "support/pcscd.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/sample_cards.hpp"
#include "support/sample_scan.hpp"
#include "support/service_under_test.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string& kIvanovJson = testing::kIvanovScanJson;
using testing::kIvanovScan;
const std::string kScannerReaders = R"([{"name":"scanner","card":true}])";
// The text of the answer to a card that could not be read (PlainError ends
// it with its line end).
const std::string kReadError = "Card read data error";

std::string Exe(const std::string& name) {
  return std::string(TAVRO_WINDOWS_BIN) + "/" + name + ".exe";
}

using testing::ResponseBody;

class WineTest : public ::testing::Test {
 protected:
  // The prefix the fixture made, its server already running; no debug
  // output, and no Mono or Gecko, which nothing here needs and which Wine
  // would offer to fetch. Every program started here inherits these.
  static void SetUpTestSuite() {
    setenv("WINEPREFIX", TAVRO_WINE_PREFIX, 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
  }

  // The scanner simulator on COM<number> (see ComPortScanner).
  void AttachScanner(int number) {
    scanner_ = std::make_unique<testing::ComPortScanner>(TAVRO_WINE_PREFIX, number, dir_);
    comPort_ = scanner_->Port();
  }

  // Scans until the answer on /data is `answer`: the program drops scans
  // within 1.5 s of its start.
  void ScanUntilServed(const std::string& command, const std::string& answer) {
    const auto sent = scanner_->Sim().ScanUntil(command, [&] { return Ask("/data") == answer; });
    ASSERT_TRUE(sent) << sent.error().message << "\n" << service_->Stderr();
  }

  // Scans until a page's next message is `message`.
  void ScanUntilPushed(const std::string& command, testing::WsPage& page,
                       const std::string& message) {
    std::optional<std::string> last;
    const auto sent = scanner_->Sim().ScanUntil(command, [&] {
      // Longer than a push period: a scan taken is pushed within it.
      last = page.ReadMessage(4s);
      return last == message;
    });
    ASSERT_TRUE(sent) << sent.error().message << "; last message: " << last.value_or("none");
  }

  // Starts `program` under Wine with `server` members and the scanner's
  // port (if attached) in its conf.json.
  void Start(const std::string& program, const std::string& server = "",
             std::vector<std::string> args = {}) {
    args.insert(args.begin(), Exe(program));
    const auto started = service_.Start(
        {.program = TAVRO_WINE_PATH,
         .args = args,
         .server = server,
         .sections = comPort_.empty() ? "" : R"("device": {"serial_port": ")" + comPort_ + R"("})",
         .env = environment_});
    ASSERT_TRUE(started) << started.error().message;
  }

  // The tests' winscard.dll for the next Start, in place of Wine's own: two
  // readers of these names, into which `Cards()` puts the cards, and every
  // call it serves written to `Trace()`.
  void UseTestWinscard(const std::array<std::string, 2>& names) {
    cardPorts_ = {testing::FreePort(), testing::FreePort()};
    std::ofstream conf(dir_ / "winscard.conf", std::ios::binary);
    for (int i = 0; i < 2; ++i) {
      conf << "reader " << cardPorts_[i] << " " << names[i] << "\n";
    }
    conf << "trace " << testing::WindowsPath(Trace()) << "\n";
    conf.close();
    environment_ = {{"WINEDLLOVERRIDES", "mscoree,mshtml=;winscard=n"},
                    {"TAVRO_TEST_WINSCARD", testing::WindowsPath(dir_ / "winscard.conf")}};
  }

  // The virtual card tool on the test winscard's readers; they listen once
  // the program has asked for its first PC/SC context.
  testing::VirtualCardTool& Cards() {
    if (!cards_) {
      cards_ = std::make_unique<testing::VirtualCardTool>(TAVRO_VIRTUAL_CARD_PATH, cardPorts_);
    }
    return *cards_;
  }

  void Insert(int reader, const std::string& card, const std::string& options = "") {
    const auto inserted =
        Cards().Insert(reader, (fs::path(TAVRO_CARD_DIR) / card).string(), options);
    ASSERT_TRUE(inserted) << inserted.error().message;
  }

  fs::path Trace() const { return dir_ / "winscard.trace"; }

  std::string ReadTrace() const {
    std::ifstream file(Trace(), std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  // The connections to a card the trace shows so far.
  std::ptrdiff_t Connects() const {
    const std::string trace = ReadTrace();
    return std::distance(std::sregex_iterator(trace.begin(), trace.end(), kConnected),
                         std::sregex_iterator());
  }

  // A trace line of a connection to a card; the first group is its handle.
  inline static const std::regex kConnected{
      R"(SCardConnectW [^\n]* -> 00000000 card=(\d+) protocol=\d)"};

  std::uint16_t Port() const { return service_.Port(); }

  std::string Ask(const std::string& path, bool tls = false) {
    return testing::GetAnswer(Port(), path, tls);
  }

  // Polls until the answer on `path` starts with `statusLine`; the answer,
  // or empty.
  std::string WaitFor(const std::string& path, const std::string& statusLine,
                      std::chrono::milliseconds timeout, bool tls = false) {
    std::string answer;
    const bool seen = testing::PollUntil(
        [&] {
          answer = Ask(path, tls);
          return answer.starts_with(statusLine);
        },
        timeout, 50ms);
    return seen ? answer : std::string();
  }

  testing::ServiceUnderTest service_{TAVRO_WINE_PATH};
  const testing::TempDir& dir_ = service_.Dir();
  std::unique_ptr<testing::ComPortScanner> scanner_;
  std::string comPort_;
  std::map<std::string, std::string> environment_;
  std::array<std::uint16_t, 2> cardPorts_{};
  std::unique_ptr<testing::VirtualCardTool> cards_;
};

TEST_F(WineTest, ScannerConsoleServesRestAndAScanFromAComPort) {
  AttachScanner(11);
  Start("scanner_console");
  const std::string readers = WaitFor("/readers", "HTTP/1.1 200", 10s);
  ASSERT_FALSE(readers.empty()) << service_->Stderr();
  EXPECT_EQ(readers, testing::Json200(kScannerReaders));
  EXPECT_EQ(Ask("/data"), testing::PlainError(404, "Not Found", "", /*cors=*/true));

  ScanUntilServed(kIvanovScan, testing::Json200(kIvanovJson));
}

TEST_F(WineTest, WebSocketPageGetsTheReadersAndAScan) {
  AttachScanner(12);
  Start("scanner_console", R"("use_ws": true)");
  testing::WsPage page(Port());
  ASSERT_EQ(page.Answer(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
                std::string(testing::kSampleAccept) + "\r\n\r\n");
  page.SendText(R"({"type":"readers"})");
  EXPECT_EQ(page.ReadMessage(10s), R"({"type":"readers","data":)" + kScannerReaders + "}\n");

  ScanUntilPushed(kIvanovScan, page, R"({"type":"data","data":)" + kIvanovJson + "}\n");
}

TEST_F(WineTest, ServesHttpsAndWssWithAGeneratedCertificate) {
  const std::string openssl = testing::FindProgram("openssl");
  ASSERT_FALSE(openssl.empty()) << "openssl is needed to make a test certificate";
  std::string err;
  const auto made = testing::RunProcess(
      {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", "key.pem", "-out", "cert.pem", "-days", "2", "-subj", "/CN=localhost"},
      dir_.path(), nullptr, &err);
  ASSERT_EQ(made.status, 0) << err;
  AttachScanner(13);

  Start("scanner_console", R"("use_ssl": true)");
  const std::string readers = WaitFor("/readers", "HTTP/1.1 200", 10s, /*tls=*/true);
  ASSERT_FALSE(readers.empty()) << service_->Stderr();
  EXPECT_EQ(ResponseBody(readers), kScannerReaders);
  {
    testing::HttpConnection plain(Port());
    plain.Send("GET /readers HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(plain.ReadUntilClose(),
              "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  }

  Start("scanner_console", R"("use_ssl": true, "use_ws": true)");
  testing::WsPage page(Port(), "", /*tls=*/true);
  ASSERT_TRUE(page.Open()) << page.Answer();
  page.SendText(R"({"type":"readers"})");
  EXPECT_EQ(page.ReadMessage(10s), R"({"type":"readers","data":)" + kScannerReaders + "}\n");
}

// Wine's winscard.dll answers every call with an error: the library is
// bound by name, its failures reach the page as PC/SC texts, and the
// service stays up.
TEST_F(WineTest, CardReaderAnswersPcscErrorsAndStaysUp) {
  Start("card_reader_console");
  for (const std::string path : {"/readers", "/data", "/readers"}) {
    SCOPED_TRACE(path);
    const std::string answer = Ask(path);
    EXPECT_THAT(answer,
                testing::FullyMatches("HTTP/1\\.1 500 Internal Server Error\r\n(.|\r|\n)*"));
    // A PC/SC status in hexadecimal with its message, never a bare number.
    EXPECT_THAT(ResponseBody(answer), testing::FullyMatches("8010[0-9a-f]{4}: [A-Z][^\n]*\\.\n"));
    EXPECT_THAT(ResponseBody(answer), Not(HasSubstr("Win32 error")));
  }
  EXPECT_TRUE(service_->Running());
}

// The Windows PC/SC binding against a winscard.dll that serves the project's
// card files: wide reader names, the protocol the card's answer to reset
// offers, the DLL's protocol control structures, and a card taken out.
TEST_F(WineTest, CardReaderReadsCardsThroughWinscard) {
  const std::array<std::string, 2> names = {"Считыватель карт «Полис» 0", "Virtual PCD 00 01"};
  UseTestWinscard(names);
  Start("card_reader_console");
  const auto readers = [&](bool first) {
    return testing::Json200(R"([{"name":")" + names[0] + R"(","card":)" +
                            (first ? "true" : "false") + R"(},{"name":")" + names[1] +
                            R"(","card":false}])");
  };
  ASSERT_EQ(Ask("/readers"), readers(false)) << service_->Stderr();
  EXPECT_EQ(Ask("/data"), testing::PlainError(500, "Internal Server Error", kReadError,
                                              /*cors=*/true));

  struct Case {
    std::string card;
    std::string options;
    std::string json;
  };
  const Case cases[] = {
      {"mhi_ivanova.card", "protocol=1", testing::kIvanovaJson},
      {"rk_petrov.card", "protocol=0", testing::kPetrovJson},
      {"kzno_sidorova.card", "", testing::kSidorovaJson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.card + " " + c.options);
    Insert(0, c.card, c.options);
    EXPECT_EQ(Ask("/readers"), readers(true));
    EXPECT_EQ(Ask("/data"), testing::Json200(c.json)) << service_->Stderr();
    ASSERT_TRUE(Cards().Remove(0));
    EXPECT_EQ(Ask("/data"),
              testing::PlainError(500, "Internal Server Error", kReadError, /*cors=*/true));
  }

  // Taken out in the middle of a read: the card answers slowly and goes
  // once the program has connected to it.
  Insert(0, "mhi_ivanova.card", "delay=300");
  const auto connectedBefore = Connects();
  auto answer = std::async(std::launch::async, [&] { return Ask("/data"); });
  ASSERT_TRUE(testing::PollUntil([&] { return Connects() != connectedBefore; }, 10s));
  ASSERT_TRUE(Cards().Remove(0));
  EXPECT_EQ(answer.get(),
            testing::PlainError(500, "Internal Server Error", kReadError, /*cors=*/true));
  EXPECT_THAT(ReadTrace(), HasSubstr("-> 80100069"));  // SCARD_W_REMOVED_CARD
  EXPECT_TRUE(service_->Running());

  // Every card the program connected to was let go again, left as it was,
  // and every read's transaction ended before.
  std::istringstream trace(ReadTrace());
  std::map<std::string, int> open;
  std::map<std::string, int> transactions;
  int connects = 0;
  int begun = 0;
  for (std::string line; std::getline(trace, line);) {
    std::smatch match;
    if (std::regex_match(line, match, kConnected)) {
      ++open[match[1]];
      ++connects;
    } else if (std::regex_match(line, match,
                                std::regex(R"(SCardBeginTransaction card=(\d+) -> 00000000)"))) {
      ++transactions[match[1]];
      ++begun;
    } else if (std::regex_match(line, match,
                                std::regex(R"(SCardEndTransaction card=(\d+) (.*))"))) {
      EXPECT_EQ(match[2], "disposition=0 -> 00000000") << line;
      --transactions[match[1]];
    } else if (std::regex_match(line, match, std::regex(R"(SCardDisconnect card=(\d+) (.*))"))) {
      EXPECT_EQ(match[2], "disposition=0 -> 00000000") << line;
      EXPECT_EQ(transactions[match[1]], 0) << "disconnected inside a transaction: " << line;
      --open[match[1]];
    }
  }
  // One for each probe of /readers and each read with a card in.
  EXPECT_EQ(connects, 7);
  EXPECT_GT(begun, 0) << "the reads took no transaction";
  for (const auto& [card, count] : open) {
    EXPECT_EQ(count, 0) << "card " << card;
  }
}

// -check of the Windows programs: the PC/SC binding's listing and reader
// states through the test winscard.dll, the COM port opened with its line
// settings, the report as JSON, and Windows's own version.
TEST_F(WineTest, CheckSeesTheReadersAndTheComPort) {
  const std::array<std::string, 2> names = {"Считыватель карт «Полис» 0", "Virtual PCD 00 01"};
  UseTestWinscard(names);
  AttachScanner(15);
  std::ofstream(dir_ / "check.json", std::ios::binary)
      << R"({"server": {"server_port": )" << testing::FreePort()
      << R"(, "allowed_hosts": "mis.clinic.test"}, "device": {"serial_port": ")" << comPort_
      << R"("}})";
  const auto check = [&](const std::string& program) {
    const auto run = testing::RunWine({Exe(program), "-check", "-checkJson", "-confFilePath",
                                       testing::WindowsPath(dir_ / "check.json")},
                                      environment_);
    std::map<std::string, std::vector<std::string>> checks;  // id: "status: detail"
    boost::system::error_code error;
    const auto report = boost::json::parse(run.out, error);
    EXPECT_FALSE(error) << program << ": " << run.out << run.err;
    if (error) {
      return checks;
    }
    EXPECT_EQ(report.at("program").as_string(), program);
    EXPECT_THAT(std::string(report.at("system").as_string()), ::testing::StartsWith("Windows "));
    const bool failed = report.at("status").as_string() == "fail";
    EXPECT_EQ(run.status, failed ? 1 : 0) << run.out;
    for (const auto& entry : report.at("checks").as_array()) {
      const auto& c = entry.as_object();
      checks[std::string(c.at("id").as_string())].push_back(
          std::string(c.at("status").as_string()) + ": " + std::string(c.at("detail").as_string()));
    }
    return checks;
  };

  auto card = check("card_reader_console");
  EXPECT_THAT(card["card_reader.service"], ::testing::ElementsAre(::testing::StartsWith("ok: ")));
  ASSERT_THAT(card["card_reader.readers"], ::testing::ElementsAre(::testing::StartsWith("ok: ")));
  EXPECT_THAT(card["card_reader.readers"][0], HasSubstr(names[0]));
  EXPECT_THAT(card["card_reader.reader"],
              ::testing::ElementsAre(HasSubstr(names[0] + "\": no card"),
                                     HasSubstr(names[1] + "\": no card")));
  EXPECT_EQ(card.count("scanner.port"), 0u);  // no scanner code in this program

  auto scanner = check("scanner_console");
  EXPECT_THAT(scanner["scanner.port"], ::testing::ElementsAre(::testing::StartsWith("ok: ")));
  EXPECT_THAT(scanner["scanner.open"],
              ::testing::ElementsAre(::testing::AllOf(::testing::StartsWith("ok: "),
                                                      HasSubstr("line settings applied"))));
  EXPECT_EQ(scanner.count("card_reader.service"), 0u);
  EXPECT_THAT(scanner["config.file"], ::testing::ElementsAre(::testing::StartsWith("ok: ")));
}

// The card watcher through the W binding: after its first wait has told
// every entry, a card put in changes its reader alone, and the page that
// subscribed before gets the card.
TEST_F(WineTest, APageHearsOfACardThroughTheWatcher) {
  const std::array<std::string, 2> names = {"Считыватель карт «Полис» 0", "Virtual PCD 00 01"};
  UseTestWinscard(names);
  Start("card_reader_console", R"("use_ws": true)");
  testing::WsPage page(Port());
  ASSERT_TRUE(page.Open()) << page.Answer();
  page.SendText(R"({"type":"readers"})");
  ASSERT_TRUE(page.ReadMessage(10s));
  const std::string wait = "SCardGetStatusChangeW -> 00000000 changed=";
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        return ReadTrace().find(wait + names[0] + "," + names[1] + ",\\\\?PnP?\\Notification\n") !=
               std::string::npos;
      },
      10s))
      << ReadTrace();
  ASSERT_NO_FATAL_FAILURE(Insert(0, "mhi_ivanova.card"));
  EXPECT_EQ(page.ReadMessage(10s), R"({"type":"data","data":)" + testing::kIvanovaJson + "}\n");
  EXPECT_THAT(ReadTrace(), HasSubstr(wait + names[0] + "\n"));
}

TEST_F(WineTest, MixPrefersAFreshScanToTheCard) {
  AttachScanner(14);
  UseTestWinscard({"Virtual PCD 00 00", "Virtual PCD 00 01"});
  Start("mix_console");
  ASSERT_THAT(Ask("/readers"), HasSubstr(R"({"name":"scanner","card":true}])"))
      << service_->Stderr();
  Insert(0, "rk_petrov.card");
  EXPECT_EQ(Ask("/data"), testing::Json200(testing::kPetrovJson)) << service_->Stderr();

  // The card's record is a 200 too: waits for the whole answer.
  ScanUntilServed(kIvanovScan, testing::Json200(kIvanovJson));
}

TEST_F(WineTest, StartUpFailuresEndWithTheirStatus) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string config;  // empty: no conf.json
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"scanner_console", {}, "", 1, "Config read error: "},
      {"scanner_service", {}, "{\"server\": {}", 1, "Config read error: "},
      {"card_reader_console",
       {},
       R"({"server": {"server_port": "5000"}})",
       1,
       "Config read error: "},
      // The name reaches the program as it was given.
      {"mix_console",
       {"-confFilePath", "Нет такого файла.json"},
       "{}",
       1,
       "Config read error: open Нет такого файла.json"},
      {"scanner_console", {"-bogus"}, "{}", 2, "Usage of "},
      {"mix_service", {"-confFilePath"}, "{}", 2, "-confFilePath string"},
  };
  const testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + (c.args.empty() ? "" : c.args.front()));
    fs::remove(dir / "conf.json");
    if (!c.config.empty()) {
      testing::WriteFile(dir / "conf.json", c.config);
    }
    std::vector<std::string> argv = {TAVRO_WINE_PATH, Exe(c.program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    std::string err;
    const auto exit = testing::RunProcess(argv, dir.path(), &out, &err);
    EXPECT_EQ(exit.status, c.status) << err;
    EXPECT_THAT(err, HasSubstr(c.error));
  }
}

// Arguments and paths in Cyrillic, both ways: the configuration named on
// the command line is found, and the log file it names is written.
TEST_F(WineTest, CyrillicPathsReachTheProgramIntact) {
  fs::create_directories(dir_ / "Настройки");
  fs::create_directories(dir_ / "Журнал");
  const std::uint16_t port = testing::FreePort();
  testing::WriteFile(
      dir_ / "Настройки" / "конфиг.json",
      R"({"server": {"server_port": )" + std::to_string(port) +
          R"(}, "log": {"write_to_file": true, "log_file_path": "Журнал/служба.log"}})");
  testing::Process program(
      {TAVRO_WINE_PATH, Exe("scanner_console"), "-confFilePath", "Настройки/конфиг.json"},
      dir_.path());
  ASSERT_TRUE(testing::WaitForPort(port, 10s)) << program.Stderr();
  ASSERT_TRUE(
      testing::PollUntil([&] { return fs::exists(dir_ / "Журнал" / "служба.log"); }, 10s, 50ms))
      << program.Stderr();
  EXPECT_TRUE(program.Running());
}

// A service program started from a console runs until Ctrl+C and ends with
// status 0; a console program ends with status 2 (as on Linux). Wine turns
// SIGINT into the console's Ctrl+C event.
TEST_F(WineTest, CtrlCEndsServiceProgramsWithZeroAndConsoleProgramsWithTwo) {
  const std::pair<std::string, int> cases[] = {{"scanner_service", 0}, {"scanner_console", 2}};
  for (const auto& [program, status] : cases) {
    SCOPED_TRACE(program);
    Start(program);
    EXPECT_THAT(Ask("/readers"), HasSubstr("HTTP/1.1 404 Not Found\r\n"));
    service_->Signal(SIGINT);
    const auto exit = service_->Wait(20s);
    EXPECT_FALSE(exit.timedOut);
    EXPECT_EQ(exit.status, status) << service_->Stderr();
  }
}

}  // namespace
}  // namespace tavro

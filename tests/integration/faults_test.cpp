// What a workstation throws at the service, tried: a card pulled out in the
// middle of its read, pcscd killed in the middle of a burst of reads, the
// log's folder removed and its disk full, clients that send a byte at a time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/card_console.hpp"
#include "support/http_client.hpp"
#include "support/matchers.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/sample_cards.hpp"
#include "support/service_under_test.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using testing::kIvanovaJson;
using testing::kPetrovJson;
using testing::kReadError;
using ::testing::MatchesRegex;

namespace fs = std::filesystem;
using ::testing::Not;

using FaultTest = CardReaderConsoleTest;

// The card goes after its second answer, half way through its sequence: the
// read is an error like any card that does not read, and the next card
// reads cleanly.
TEST_F(FaultTest, ACardPulledOutMidSequenceIsAReadErrorAndTheNextCardReads) {
  StartConsole();
  Insert(0, "mhi_ivanova.card", "pull=2");
  const auto pulled = Get("/data");
  EXPECT_EQ(pulled, std::make_pair(std::string("HTTP/1.1 500 Internal Server Error"), kReadError));
  // pcscd has to see the reader empty before the next card goes in.
  ASSERT_EQ(WaitFor("/readers", Readers(false, false)), Readers(false, false));
  Insert(0, "rk_petrov.card");
  EXPECT_EQ(WaitFor("/data", kPetrovJson), kPetrovJson) << console_->Stderr();
  EXPECT_TRUE(console_->Running());
}

// pcscd killed (no clean stop) while four clients read the card as fast as
// they can, and a page is subscribed: every request meanwhile is answered,
// with the card or an error, none hangs; once pcscd is back the card reads
// again and the page gets it, without a restart of the service. The card
// watcher says once that it lost pcscd.
TEST_F(FaultTest, PcscdKilledDuringABurstOfReads) {
  StartConsole();
  testing::ServiceUnderTest pushing(TAVRO_CARD_READER_CONSOLE_PATH);
  ASSERT_TRUE(pushing.Start({.server = R"("use_ws": true)",
                             .sections = R"("device": {"serial_port": ""})",
                             .env = pcscd_.Environment()}));
  testing::WsPage page(pushing.Port());
  ASSERT_TRUE(page.Open()) << page.Answer();
  page.SendText(R"({"type":"readers"})");
  ASSERT_TRUE(page.ReadMessage(10s));

  Insert(0, "mhi_ivanova.card");
  ASSERT_EQ(WaitFor("/data", kIvanovaJson), kIvanovaJson) << console_->Stderr();
  EXPECT_EQ(page.ReadMessage(10s), R"({"type":"data","data":)" + kIvanovaJson + "}\n");

  std::atomic<bool> reading{true};
  std::atomic<int> answered{0};
  std::atomic<int> refused{0};
  struct Answers {
    std::vector<std::pair<std::string, std::string>> all;
    Clock::duration longest{};
  };
  std::vector<std::future<Answers>> clients;
  for (int c = 0; c < 4; ++c) {
    clients.push_back(std::async(std::launch::async, [&] {
      Answers answers;
      std::unique_ptr<testing::HttpConnection> connection;
      while (reading) {
        const auto asked = Clock::now();
        const std::string answer = testing::GetAnswerKeptAlive(connection, Port(), "/data");
        answers.all.emplace_back(answer.substr(0, answer.find("\r\n")),
                                 testing::ResponseBody(answer));
        answers.longest = std::max(answers.longest, Clock::now() - asked);
        ++answered;
        refused += answers.all.back().first == "HTTP/1.1 200 OK" ? 0 : 1;
      }
      return answers;
    }));
  }
  ASSERT_TRUE(testing::PollUntil([&] { return answered >= 8; }, 10s));  // reads under way
  pcscd_.Kill();
  ASSERT_TRUE(testing::PollUntil([&] { return refused >= 8; }, 10s));  // reads with pcscd gone
  ASSERT_TRUE(pcscd_.Start()) << pcscd_.Log();
  // The card lost its reader with pcscd; it goes in again.
  Insert(0, "rk_petrov.card");
  EXPECT_EQ(WaitFor("/data", kPetrovJson), kPetrovJson) << console_->Stderr();
  reading = false;

  int errors = 0;
  for (auto& client : clients) {
    const Answers answers = client.get();
    // A hang would show here (a read holds the lock for well under a second).
    EXPECT_LT(answers.longest, 10s);
    for (const auto& [status, body] : answers.all) {
      if (status == "HTTP/1.1 200 OK") {
        EXPECT_THAT(body, AnyOf(kIvanovaJson, kPetrovJson));
        continue;
      }
      ++errors;
      EXPECT_EQ(status, "HTTP/1.1 500 Internal Server Error");
      // A PC/SC error, or a card that did not read.
      EXPECT_THAT(body, AnyOf(MatchesRegex("8010[0-9a-f]{4}: .*\n"), kReadError)) << body;
    }
  }
  EXPECT_GT(errors, 0) << "no read met pcscd's absence";
  EXPECT_EQ(page.ReadMessage(10s), R"({"type":"data","data":)" + kPetrovJson + "}\n");
  EXPECT_TRUE(console_->Running());
  EXPECT_TRUE(pushing->Running());
  const std::string log = pushing->Stderr();
  const auto first = log.find("Card watcher error: ");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Card watcher error: ", first + 1), std::string::npos) << log;
}

// scanner_console in WebSocket mode writing its log to `logs`/service.log;
// a page's message of a type it does not know is one entry each.
class LogFaultTest : public ::testing::Test {
 protected:
  // `wrapper`: what starts the program instead, with these arguments
  // before the program's path (empty: the program itself).
  void Start(const std::string& wrapper = "", std::vector<std::string> args = {}) {
    fs::create_directories(logs_);
    if (!wrapper.empty()) {
      args.push_back(TAVRO_SCANNER_CONSOLE_PATH);
    }
    const auto started = service_.Start(
        {.program = wrapper,
         .args = args,
         .server = R"("use_ws": true)",
         .sections = R"("device": {"serial_port": ""}, "log": {"write_to_file": true, )"
                     R"("log_file_path": ")" +
                     (logs_ / "service.log").string() +
                     R"(", "max_size": 1, "max_backups": 3, "max_age": 14})"});
    ASSERT_TRUE(started) << started.error().message;
    page_ = std::make_unique<testing::WsPage>(service_.Port());
    ASSERT_TRUE(page_->Open()) << page_->Answer();
  }

  // Makes the service log the entry "Received incorrect input message:
  // Type - `type`".
  void Entry(const std::string& type) { page_->SendText(R"({"type":")" + type + R"("})"); }

  // The log file's text; a test whose service sees other files reads it
  // through `read_`.
  std::string Log() const { return read_ ? read_() : testing::ReadFile(logs_ / "service.log"); }

  // Whether the log file comes to hold the entry of `type`.
  bool Logged(const std::string& type) const {
    return testing::PollUntil(
        [&] {
          return Log().find("Received incorrect input message: Type - " + type + "\n") !=
                 std::string::npos;
        },
        10s);
  }

  std::function<std::string()> read_;
  testing::ServiceUnderTest service_{TAVRO_SCANNER_CONSOLE_PATH};
  const fs::path logs_ = service_.Dir() / "logs";
  std::unique_ptr<testing::WsPage> page_;
};

// The log folder removed while the service runs: the next entry makes
// folder and file again.
TEST_F(LogFaultTest, TheLogFolderRemovedComesBackWithTheNextEntry) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Entry("first");
  ASSERT_TRUE(Logged("first")) << Log();
  fs::remove_all(logs_);
  Entry("second");
  ASSERT_TRUE(Logged("second")) << service_->Stderr();
  EXPECT_THAT(Log(), Not(HasSubstr("Type - first")));
  EXPECT_THAT(service_->Stderr(), Not(HasSubstr("log: ")));
  EXPECT_TRUE(service_->Running());
}

// The log's disk fills up (a small tmpfs in a mount namespace of the
// service's own): the service goes on serving and loses entries only, says
// so once, and writes again once there is room.
TEST_F(LogFaultTest, ALogDiskThatFillsUpLosesOnlyEntriesUntilThereIsRoom) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the log's disk is a tmpfs in a mount namespace";
  }
  const std::string unshare = testing::FindProgram("unshare");
  const std::string nsenter = testing::FindProgram("nsenter");
  ASSERT_FALSE(unshare.empty() || nsenter.empty()) << "unshare and nsenter (util-linux)";
  ASSERT_NO_FATAL_FAILURE(Start(unshare, {"--mount", "sh", "-c",
                                          "mount -t tmpfs -o size=64k tavro-log \"$1\" && "
                                          "exec \"$2\"",
                                          "sh", logs_.string()}));
  // Runs `argv` where the service sees its files.
  const auto inside = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {nsenter, "-t", std::to_string(service_->Pid()), "-m", "--"});
    std::string out;
    std::string err;
    testing::RunProcess(argv, service_.Dir().path(), &out, &err);
    return out;
  };
  read_ = [&] { return inside({"cat", (logs_ / "service.log").string()}); };
  Entry("before");
  ASSERT_TRUE(Logged("before")) << service_->Stderr();

  inside({"dd", "if=/dev/zero", "of=" + (logs_ / "filler").string(), "bs=4k"});
  // The file's last page still has room for a few entries.
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        Entry("lost");
        return service_->Stderr().find("entries are lost until it works") != std::string::npos;
      },
      10s))
      << service_->Stderr();
  // Still serving: another page is let in.
  testing::WsPage other(service_.Port());
  EXPECT_TRUE(other.Open()) << other.Answer();
  EXPECT_TRUE(service_->Running());

  inside({"rm", (logs_ / "filler").string()});
  Entry("after");
  ASSERT_TRUE(Logged("after")) << service_->Stderr();
  const std::string said = service_->Stderr();
  EXPECT_EQ(testing::Occurrences(said, "entries are lost until it works"), 1u) << said;
  EXPECT_EQ(testing::Occurrences(said, "log: entries are written again"), 1u) << said;
  EXPECT_THAT(Log(), HasSubstr("Type - before"));
}

// A hundred clients that send their requests a byte at a time hold only
// their own connections: a client that asks at once is answered at once
// meanwhile, and each slow one is answered when its request is whole.
TEST(SlowClientTest, ClientsThatSendAByteAtATimeHoldOnlyTheirOwnConnections) {
  testing::ServiceUnderTest probe(TAVRO_WEB_PROBE_PATH);
  ASSERT_TRUE(probe.Start({.sections = R"("device": {"serial_port": ""})",
                           .env = {{"PROBE_POLICY",
                                    "CARD_READER|MHICard|Анна|Иванова|Ивановна|01.02.1990|2|OMS20|"
                                    "1234567890123456||"}}}));
  const std::string request = "GET /data HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::vector<std::unique_ptr<testing::HttpConnection>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<testing::HttpConnection>(probe.Port()));
  }
  for (std::size_t sent = 0; sent < request.size(); ++sent) {
    for (auto& client : slow) {
      client->Send(request.substr(sent, 1));
    }
    if (sent % 8 == 0) {
      const std::string answer = testing::GetAnswer(probe.Port(), "/data");
      ASSERT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n")) << answer;
    }
  }
  for (auto& client : slow) {
    const std::string answer = client->ReadResponse();
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(answer, HasSubstr(R"("surname":"Иванова")"));
  }
  EXPECT_TRUE(probe->Running());
}

// A connection whose thread cannot start is closed, and the log says so;
// the service lives and serves again once a thread can start. The service
// runs as a user of its own without privileges (root's threads pass the
// limit), limited to one thread more than it has when idle, which a client
// that holds its connection takes.
TEST(ThreadLimitTest, AConnectionWhoseThreadCannotStartIsClosedAndTheServiceLives) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run the service as another user";
  }
  const std::string setpriv = testing::FindProgram("setpriv");
  const std::string prlimit = testing::FindProgram("prlimit");
  ASSERT_FALSE(setpriv.empty() || prlimit.empty()) << "util-linux's setpriv and prlimit";
  testing::ServiceUnderTest probe(TAVRO_WEB_PROBE_PATH);
  // The user reads its configuration there, and the program, which the
  // checkout's folder may keep from it.
  fs::permissions(probe.Dir().path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  const testing::RunAsOther shared =
      testing::ShareForOtherUser(TAVRO_WEB_PROBE_PATH, probe.Dir().path());
  // A user id nothing else runs as: the limit counts all of its threads.
  const std::string user = "54321";
  // With a limit on its user's threads when `threads` is given.
  const auto start = [&](std::optional<long> threads) {
    std::vector<std::string> args = {"--reuid=" + user, "--regid=" + user, "--clear-groups",
                                     shared.program};
    if (threads) {
      args.insert(args.begin(), {"--nproc=" + std::to_string(*threads), setpriv});
    }
    auto env = shared.env;
    env["PROBE_POLICY"] =
        "CARD_READER|MHICard|Анна|Иванова|Ивановна|01.02.1990|2|OMS20|1234567890123456||";
    return probe.Start({.program = threads ? prlimit : setpriv,
                        .args = args,
                        .sections = R"("device": {"serial_port": ""})",
                        .env = env});
  };
  const std::string request = "GET /data HTTP/1.1\r\nHost: localhost\r\n\r\n";

  // How many threads it has when idle, without a limit: a connection's
  // thread ends with its connection. The start's check of the port has been
  // let go once the port holds no connection; the threads an answer brings
  // are then those of its connection, and once they have gone what is left
  // is the idle count.
  const auto unlimited = start(std::nullopt);
  ASSERT_TRUE(unlimited) << unlimited.error().message;
  ASSERT_TRUE(testing::PollUntil([&] { return testing::OpenConnections(probe.Port()) == 0; }, 10s));
  const std::set<int> before = testing::ThreadIds(probe->Pid());
  std::vector<int> brought;
  {
    testing::HttpConnection answered(probe.Port());
    answered.Send(request);
    ASSERT_THAT(answered.ReadResponse(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    std::ranges::set_difference(testing::ThreadIds(probe->Pid()), before,
                                std::back_inserter(brought));
  }
  ASSERT_FALSE(brought.empty());
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        const std::set<int> now = testing::ThreadIds(probe->Pid());
        return std::ranges::none_of(brought, [&](int id) { return now.contains(id); });
      },
      10s));
  const auto idle = static_cast<long>(testing::ThreadIds(probe->Pid()).size());

  const auto limited = start(idle + 1);
  ASSERT_TRUE(limited) << limited.error().message;
  // The start's own check of the port may still hold the spare thread.
  std::unique_ptr<testing::HttpConnection> holder;
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        holder = std::make_unique<testing::HttpConnection>(probe.Port());
        holder->Send(request);
        return holder->ReadResponse().starts_with("HTTP/1.1 200 OK\r\n");
      },
      10s))
      << probe->Stderr();
  for (int i = 0; i < 3; ++i) {
    testing::HttpConnection client(probe.Port());
    client.Send(request);
    EXPECT_TRUE(client.ClosedByServer(10s)) << "connection " << i;
  }
  // Said once for each (and for any refused while the spare thread was
  // still taken above).
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        return testing::Occurrences(probe->Stderr(),
                                    "http: cannot serve a connection: pthread_create: Resource "
                                    "temporarily unavailable\n") >= 3;
      },
      10s))
      << probe->Stderr();

  // The held connection goes, and with it its thread.
  holder->Reset();
  EXPECT_TRUE(testing::PollUntil(
      [&] { return testing::GetAnswer(probe.Port(), "/data").starts_with("HTTP/1.1 200 OK\r\n"); },
      10s));
  EXPECT_TRUE(probe->Running());
}

// The information system reloads its pages all night while the scanner is
// unplugged, or no card reader is attached: each page that leaves is let go
// within a period, whatever it was waiting for (the device list after its
// "readers", or still its first message), and the thread that served it ends
// with its descriptor.
struct NoDeviceCase {
  std::string name;
  std::string program;
};

class DepartedPageTest : public ::testing::TestWithParam<NoDeviceCase> {};

TEST_P(DepartedPageTest, APageIsLetGoWhateverItWaitsFor) {
  testing::ServiceUnderTest service(GetParam().program);
  // Neither a scanner at the configured port nor a pcscd to list readers.
  const fs::path absent = service.Dir().path() / "absent";
  ASSERT_TRUE(service.Start(
      {.server = R"("use_ws": true)",
       .sections = R"("device": {"serial_port": ")" + (absent / "ttyACM0").string() + R"("})",
       .env = {{"PCSCLITE_CSOCK_NAME", (absent / "pcscd.comm").string()}}}));
  const int pid = service->Pid();
  const auto threads = [&] { return testing::StatusField(pid, "Threads"); };
  const auto descriptors = [&] { return testing::OpenDescriptors(pid); };

  // Half of them announce themselves and wait for a reader; the others
  // have said nothing yet.
  constexpr int kPages = 20;
  std::vector<std::unique_ptr<testing::WsPage>> pages;
  for (int i = 0; i < kPages; ++i) {
    pages.push_back(std::make_unique<testing::WsPage>(service.Port()));
    ASSERT_TRUE(pages.back()->Open()) << pages.back()->Answer();
    if (i % 2 == 0) {
      pages.back()->SendText(R"({"type":"readers"})");
    }
  }
  // Each open page is held on a thread of its own meanwhile.
  const long heldThreads = threads();
  const long heldDescriptors = descriptors();

  // The pages close their ends, as a tab that reloads does; the server's
  // ends close too, which each page sees as the end of its stream.
  for (auto& page : pages) {
    ASSERT_EQ(::shutdown(page->Connection().NativeHandle(), SHUT_WR), 0);
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_TRUE(pages[i]->ClosedByServer(10s)) << "page " << i;
  }
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        return threads() <= heldThreads - kPages && descriptors() <= heldDescriptors - kPages;
      },
      10s))
      << threads() << " threads (" << heldThreads << " with the pages), " << descriptors()
      << " descriptors (" << heldDescriptors << ")";
  // The waiting pages go without a word; a page that leaves before its
  // first message is a read error, as always.
  const std::string log = service->Stderr();
  EXPECT_EQ(testing::Occurrences(log, "Websocket message read error"), kPages / 2u) << log;
  EXPECT_EQ(testing::Occurrences(log, "Websocket message send error"), 0u) << log;
  EXPECT_TRUE(service->Running());
}

INSTANTIATE_TEST_SUITE_P(
    WithNoDevice, DepartedPageTest,
    ::testing::Values(NoDeviceCase{"ScannerUnplugged", TAVRO_SCANNER_CONSOLE_PATH},
                      NoDeviceCase{"NoCardReader", TAVRO_CARD_READER_CONSOLE_PATH},
                      NoDeviceCase{"Neither", TAVRO_MIX_CONSOLE_PATH}),
    [](const ::testing::TestParamInfo<NoDeviceCase>& tested) { return tested.param.name; });

}  // namespace
}  // namespace tavro

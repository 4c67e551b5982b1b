#include "check/port_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/check/status_printer.hpp"

namespace tavro::check {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

tcp::endpoint At(const char* address, std::uint16_t port = 5000) {
  return {asio::ip::make_address(address), port};
}

webserver::BindFailure InUse(const char* address) {
  const tcp::endpoint endpoint = At(address);
  return {{"listen tcp " + webserver::Describe(endpoint) + ": bind: Address already in use"},
          true,
          endpoint};
}

PortHolder Holder(std::uint32_t pid, std::string name) {
  return {pid, std::move(name), {}};
}

// The machine as a table row describes it, and what the check asked of it.
struct FakeMachine {
  std::expected<void, webserver::BindFailure> bind;
  model::Result<std::optional<PortHolder>> holder = std::nullopt;
  model::Result<unsigned> answer = 200u;

  std::optional<std::string> boundPlan{};  // the addresses bound, space-separated
  std::int32_t boundPort = 0;
  std::optional<tcp::endpoint> holderAsked{};
  std::optional<tcp::endpoint> readersAsked{};
  bool readersOverTls = false;

  PortProbe Probe() {
    return {
        .bind =
            [this](const webserver::ListenPlan& plan, std::int32_t port) {
              boundPlan.emplace();
              for (const auto& address : plan.addresses) {
                *boundPlan += address.ip.to_string() + " ";
              }
              boundPort = port;
              return bind;
            },
        .holder =
            [this](const tcp::endpoint& endpoint) {
              holderAsked = endpoint;
              return holder;
            },
        .askReaders =
            [this](const tcp::endpoint& endpoint, bool tls) {
              readersAsked = endpoint;
              readersOverTls = tls;
              return answer;
            },
    };
  }
};

struct Case {
  std::string name;
  std::string program = "scanner_console";
  std::string listenAddress = "localhost";
  std::int32_t port = 5000;
  bool ssl = false;
  std::expected<void, webserver::BindFailure> bind = {};
  model::Result<std::optional<PortHolder>> holder = std::nullopt;
  model::Result<unsigned> answer = 200u;
  Status status = Status::Ok;
  std::vector<std::string> detail{};
  std::string fix{};  // words it holds; empty: none at all
  // Where the holder is looked for and /readers asked; none: not at all.
  std::optional<tcp::endpoint> holderAsked{};
  std::optional<tcp::endpoint> readersAsked{};
};

const model::Result<unsigned> kNoAnswer = model::Fail("no answer within 1 s");

TEST(PortCheckTest, ReportsWhetherThePortIsFreeAndWhoHoldsIt) {
  const Case cases[] = {
      {.name = "free on both loopback addresses",
       .detail = {"port 5000 on 127.0.0.1 and ::1 is free"}},
      {.name = "free on every interface",
       .listenAddress = "0.0.0.0",
       .detail = {"port 5000 on every interface is free"}},
      {.name = "held by a foreign program",
       .bind = std::unexpected(InUse("127.0.0.1")),
       .holder = Holder(4321, "nginx"),
       .status = Status::Fail,
       .detail = {"port 5000 on 127.0.0.1 is taken by nginx (pid 4321)"},
       .fix = "Stop nginx (pid 4321), or set \"server_port\" to a free port; the address the page "
              "uses (http://localhost:5000/) must change with it.",
       .holderAsked = At("127.0.0.1")},
      {.name = "held by a foreign program, over HTTPS",
       .ssl = true,
       .bind = std::unexpected(InUse("::1")),
       .holder = Holder(77, "httpd.exe"),
       .status = Status::Fail,
       .detail = {"port 5000 on ::1 is taken by httpd.exe (pid 77)"},
       .fix = "(https://localhost:5000/)",
       .holderAsked = At("::1")},
      {.name = "held by this program, running already",
       .ssl = true,
       .bind = std::unexpected(InUse("127.0.0.1")),
       .holder = Holder(812, "scanner_console"),
       .answer = 404u,
       .detail = {"port 5000 on 127.0.0.1 is served by scanner_console (pid 812), which answers "
                  "GET /readers (HTTP 404): this program, running already"},
       .holderAsked = At("127.0.0.1"),
       .readersAsked = At("127.0.0.1")},
      {.name = "held by the service of this program on Windows",
       .bind = std::unexpected(InUse("127.0.0.1")),
       .holder = Holder(812, "Scanner_Service.EXE"),
       .detail = {"served by Scanner_Service.EXE (pid 812)", "this program, running already"},
       .holderAsked = At("127.0.0.1"),
       .readersAsked = At("127.0.0.1")},
      {.name = "held by the card reader's service, checked by its console",
       .program = "card_reader_console",
       .bind = std::unexpected(InUse("127.0.0.1")),
       .holder = Holder(90, "card_reader_service"),
       .detail = {"this program, running already"},
       .holderAsked = At("127.0.0.1"),
       .readersAsked = At("127.0.0.1")},
      {.name = "held by this program, which does not answer",
       .bind = std::unexpected(InUse("127.0.0.1")),
       .holder = Holder(812, "scanner_service"),
       .answer = kNoAnswer,
       .status = Status::Warn,
       .detail = {"which does not answer GET /readers: no answer within 1 s"},
       .fix = "Restart scanner_service",
       .holderAsked = At("127.0.0.1"),
       .readersAsked = At("127.0.0.1")},
      {.name = "held by another program of this service",
       .program = "card_reader_console",
       .bind = std::unexpected(InUse("127.0.0.1")),
       .holder = Holder(55, "mix_service"),
       .status = Status::Warn,
       .detail = {"served by mix_service (pid 55), which answers GET /readers (HTTP 200)",
                  "another program of this service, and only one of them can serve"},
       .fix = "stop mix_service (pid 55), or set another \"server_port\" for one of them",
       .holderAsked = At("127.0.0.1"),
       .readersAsked = At("127.0.0.1")},
      {.name = "held on every interface by this program, asked on IPv4 loopback",
       .listenAddress = "::",
       .bind = std::unexpected(InUse("::")),
       .holder = Holder(812, "scanner_console"),
       .detail = {"port 5000 on every interface is served by scanner_console (pid 812)"},
       .holderAsked = At("::"),
       .readersAsked = At("127.0.0.1")},
      {.name = "held by another user's program that answers as this service does",
       .bind = std::unexpected(InUse("127.0.0.1")),
       .holder = PortHolder{std::nullopt, "", "tavro (uid 998)"},
       .status = Status::Warn,
       .detail = {"taken by a program of user tavro (uid 998) that this user may not look into, "
                  "which answers GET /readers (HTTP 200)"},
       .fix = "Run the check as root",
       .holderAsked = At("127.0.0.1"),
       .readersAsked = At("127.0.0.1")},
      {.name = "held by another user's program that does not answer",
       .bind = std::unexpected(InUse("127.0.0.1")),
       .holder = PortHolder{std::nullopt, "", "uid 1001"},
       .answer = kNoAnswer,
       .status = Status::Fail,
       .detail = {"a program of user uid 1001", "does not answer GET /readers"},
       .fix = "Run the check as root",
       .holderAsked = At("127.0.0.1"),
       .readersAsked = At("127.0.0.1")},
      {.name = "held by a socket the system names no process for",
       .bind = std::unexpected(InUse("127.0.0.1")),
       .holder = PortHolder{},
       .answer = kNoAnswer,
       .status = Status::Fail,
       .detail = {"taken by a program that the system does not name, which does not answer"},
       .fix = "Run the check as root (or an administrator)",
       .holderAsked = At("127.0.0.1"),
       .readersAsked = At("127.0.0.1")},
      {.name = "held by a program that has ended since",
       .bind = std::unexpected(InUse("127.0.0.1")),
       .holder = Holder(9, ""),
       .status = Status::Fail,
       .detail = {"taken by a program (pid 9) whose name is unknown"},
       .fix = "Stop a program (pid 9)",
       .holderAsked = At("127.0.0.1")},
      {.name = "held, but who holds it cannot be told",
       .bind = std::unexpected(InUse("127.0.0.1")),
       .holder = model::Fail("open /proc/net/tcp: Permission denied"),
       .status = Status::Fail,
       .detail = {"listen tcp 127.0.0.1:5000: bind: Address already in use; which program holds "
                  "it is unknown: open /proc/net/tcp: Permission denied"},
       .fix = "Stop the program that holds port 5000",
       .holderAsked = At("127.0.0.1")},
      {.name = "in use, but nobody listens",
       .bind = std::unexpected(InUse("127.0.0.1")),
       .status = Status::Fail,
       .detail = {"Address already in use, but no program listens on it"},
       .fix = "Set \"server_port\" to a free port",
       .holderAsked = At("127.0.0.1")},
      {.name = "an address this computer lacks",
       .listenAddress = "192.0.2.7",
       .bind = std::unexpected(webserver::BindFailure{
           {"listen tcp 192.0.2.7:5000: bind: Cannot assign requested address"},
           false,
           At("192.0.2.7")}),
       .status = Status::Fail,
       .detail = {"listen tcp 192.0.2.7:5000: bind: Cannot assign requested address"},
       .fix = "Set \"listen_address\" to an address of this computer",
       .holderAsked = At("192.0.2.7")},
      {.name = "a port above 65535",
       .port = 70000,
       .bind = std::unexpected(
           webserver::BindFailure{{"listen tcp: address 70000: invalid port"}, false, {}}),
       .status = Status::Fail,
       .detail = {"listen tcp: address 70000: invalid port"},
       .fix = "Set \"server_port\" to a port from 1024 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::config::Config config;
    config.Server.Port = c.port;
    config.Server.ListenAddress = c.listenAddress;
    config.Server.UseSSL = c.ssl;
    FakeMachine machine{c.bind, c.holder, c.answer};
    const Program program{c.program, false, false, true};
    const Results results = CheckPort(&config, program, machine.Probe());

    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].id, "web_front.port");
    EXPECT_EQ(results[0].status, c.status) << results[0].detail;
    for (const std::string& words : c.detail) {
      EXPECT_THAT(results[0].detail, HasSubstr(words));
    }
    if (c.fix.empty()) {
      EXPECT_THAT(results[0].fix, IsEmpty());
    } else {
      EXPECT_THAT(results[0].fix, HasSubstr(c.fix));
    }
    EXPECT_EQ(machine.boundPort, c.port);
    EXPECT_EQ(machine.holderAsked, c.holderAsked);
    EXPECT_EQ(machine.readersAsked, c.readersAsked);
    if (c.readersAsked) {
      EXPECT_EQ(machine.readersOverTls, c.ssl);
    }
  }
}

TEST(PortCheckTest, BindsTheAddressesTheWebServerListensOn) {
  struct Row {
    std::string listenAddress;
    std::string bound;
  };
  for (const Row& row : {Row{"localhost", "127.0.0.1 ::1 "}, Row{"", "127.0.0.1 ::1 "},
                         Row{"0.0.0.0", ":: "}, Row{"[::1]", "::1 "}}) {
    model::config::Config config;
    config.Server.Port = 5000;
    config.Server.ListenAddress = row.listenAddress;
    FakeMachine machine;
    CheckPort(&config, {"mix_service", true, true, true}, machine.Probe());
    EXPECT_EQ(machine.boundPlan, row.bound) << row.listenAddress;
  }
}

TEST(PortCheckTest, NeedsAListenAddressAndAConfiguration) {
  FakeMachine machine;
  model::config::Config config;
  config.Server.Port = 5000;
  config.Server.ListenAddress = "mis.local";
  const Program program{"scanner_console", false, false, true};
  const Results wrong = CheckPort(&config, program, machine.Probe());
  ASSERT_EQ(wrong.size(), 1u);
  EXPECT_EQ(wrong[0].status, Status::Fail);
  EXPECT_THAT(wrong[0].detail, HasSubstr("\"mis.local\" is not an IP address"));
  EXPECT_THAT(wrong[0].fix, HasSubstr("\"listen_address\""));

  const Results none = CheckPort(nullptr, program, machine.Probe());
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].status, Status::Skipped);
  EXPECT_FALSE(machine.boundPlan.has_value());
}

// The service a device check asks instead of taking its device: this
// program of either host on this configuration's port, asked on loopback
// in the configuration's mode, whether it answers or not.
TEST(PortCheckTest, FindsThisProgramsRunningService) {
  const struct {
    std::string name;
    std::string program;
    std::string listenAddress;
    std::expected<void, webserver::BindFailure> bind;
    model::Result<std::optional<PortHolder>> holder;
    std::optional<RunningService> found;
  } cases[] = {
      {"its console", "scanner_console", "localhost", std::unexpected(InUse("127.0.0.1")),
       Holder(42, "scanner_console"),
       RunningService{42, "scanner_console", "127.0.0.1", 5000, true, true}},
      {"its service, on every interface", "mix_console", "0.0.0.0",
       std::unexpected(InUse("0.0.0.0")), Holder(43, "mix_service.exe"),
       RunningService{43, "mix_service", "127.0.0.1", 5000, true, true}},
      {"free", "scanner_console", "localhost", {}, std::nullopt, std::nullopt},
      {"another of our programs", "scanner_console", "localhost",
       std::unexpected(InUse("127.0.0.1")), Holder(44, "mix_console"), std::nullopt},
      {"a foreign program", "scanner_console", "localhost", std::unexpected(InUse("127.0.0.1")),
       Holder(45, "nginx"), std::nullopt},
      {"unnamed", "scanner_console", "localhost", std::unexpected(InUse("127.0.0.1")),
       PortHolder{std::nullopt, "", "tavro"}, std::nullopt},
      {"unknown", "scanner_console", "localhost", std::unexpected(InUse("127.0.0.1")),
       model::Fail("/proc/net/tcp: Permission denied"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine machine{.bind = c.bind, .holder = c.holder};
    model::config::Config config;
    config.Server.Port = 5000;
    config.Server.ListenAddress = c.listenAddress;
    config.Server.UseSSL = true;
    config.Server.UseWs = true;
    EXPECT_EQ(FindRunningService(config, Program{c.program}, machine.Probe()), c.found);
    EXPECT_EQ(machine.boundPort, 5000);
    EXPECT_FALSE(machine.readersAsked.has_value());
  }
}

TEST(PortCheckTest, KnowsItsOwnProgramsByFileName) {
  struct Row {
    std::string name;
    std::optional<std::string_view> program;
  };
  const Row rows[] = {
      {"scanner_console", "scanner_console"},
      {"card_reader_service.exe", "card_reader_service"},
      {"MIX_CONSOLE.EXE", "mix_console"},
      {"mix_service.exe.exe", std::nullopt},
      {"scanner_consoles", std::nullopt},
      {"my_scanner_console", std::nullopt},
      {"card_reader_con", std::nullopt},
      {"", std::nullopt},
      {"nginx", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(OurProgram(row.name), row.program) << row.name;
  }
}

TEST(PortCheckTest, FindsTheListenerABindCollidesWith) {
  const auto ip = [](const char* text) { return asio::ip::make_address(text); };
  struct Row {
    std::vector<asio::ip::address> listening;
    const char* wanted;
    std::optional<std::size_t> found;
  };
  const Row rows[] = {
      {{ip("0.0.0.0"), ip("127.0.0.1")}, "127.0.0.1", 1},
      {{ip("::"), ip("0.0.0.0")}, "127.0.0.1", 1},
      {{ip("::")}, "127.0.0.1", 0},
      {{ip("::ffff:127.0.0.1")}, "127.0.0.1", 0},
      {{ip("0.0.0.0"), ip("::")}, "::1", 1},
      {{ip("192.0.2.7"), ip("::1")}, "127.0.0.1", std::nullopt},
      {{ip("127.0.0.1")}, "::1", std::nullopt},
      {{ip("192.0.2.7")}, "::", 0},
      {{}, "127.0.0.1", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CollidingListener(row.listening, ip(row.wanted)), row.found) << row.wanted;
  }
}

}  // namespace
}  // namespace tavro::check

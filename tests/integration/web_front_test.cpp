#include <atomic>
#include <filesystem>
#include <memory>
#include <signal.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/matchers.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/service_under_test.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpConnection;
using testing::MaskDate;
using ::testing::Not;

const std::string kPolicyFields =
    "CARD_READER|MHICard|Иван|Иванов <script>|Иванович|05.11.1990|1|OMS20|1234567890123456|"
    "01.02.2010|12345678901 & more";
const std::string kPolicyJson =
    R"({"device":"CARD_READER","card":"MHICard","name":"Иван","surname":"Иванов \u003cscript\u003e",)"
    R"("patronymic":"Иванович","birthDate":"05.11.1990","gender":1,"policyType":"OMS20",)"
    R"("policyNumber":"1234567890123456","policyIssueDate":"01.02.2010",)"
    R"("insuranceAccountNumber":"12345678901 \u0026 more"})";

using testing::Json200;
using testing::PlainError;

std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

class WebFrontTest : public ::testing::Test {
 protected:
  // Starts the probe; `server` holds further members of the "server" section.
  void Start(const std::string& server = "", std::map<std::string, std::string> env = {}) {
    const auto started = probe_.Start({.server = server, .env = std::move(env)});
    ASSERT_TRUE(started) << started.error().message;
  }

  std::uint16_t Port() const { return probe_.Port(); }

  std::string Ask(const std::string& request, bool tls = false) {
    return MaskDate(testing::Exchange(Port(), request, tls));
  }

  // The device calls reported so far, once at least `atLeast` have arrived
  // (the report may trail the answer by a moment).
  int DeviceReads(int atLeast = 0) {
    int count = 0;
    testing::PollUntil(
        [&] {
          const std::string out = probe_->Stdout();
          count = 0;
          for (std::size_t at = 0; (at = out.find("Get", at)) != std::string::npos; ++at) {
            ++count;
          }
          return count >= atLeast;
        },
        5s, 2ms);
    return count;
  }

  // Runs the probe to its fatal end and returns its standard error.
  std::string FatalRun(const std::string& server, int port) {
    probe_.Spawn({.server = server, .port = port});
    const auto exit = probe_->Wait();
    EXPECT_EQ(exit.status, 1) << probe_->Stderr();
    return probe_->Stderr();
  }

  // FatalRun on a port that was free a moment ago, tried again on another
  // when a test running beside this one took it meanwhile.
  std::string FatalRunOnFreePort(const std::string& server) {
    std::string log;
    for (int attempt = 0; attempt < 3; ++attempt) {
      log = FatalRun(server, testing::FreePort());
      if (log.find("Address already in use") == std::string::npos) {
        break;
      }
    }
    return log;
  }

  testing::ServiceUnderTest probe_{TAVRO_WEB_PROBE_PATH};
  const testing::TempDir& dir_ = probe_.Dir();
};

TEST_F(WebFrontTest, DataAnswersWithTheRecordAsJson) {
  Start("", {{"PROBE_POLICY", kPolicyFields}});
  EXPECT_EQ(Ask(Get("/data")), Json200(kPolicyJson));
  // Every method alike, the query ignored, HEAD without the body.
  for (const std::string method : {"POST", "OPTIONS", "PUT", "DELETE", "PATCH", "FOO"}) {
    EXPECT_EQ(Ask(method + " /data HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n"),
              Json200(kPolicyJson))
        << method;
  }
  EXPECT_EQ(Ask(Get("/data?x=1&y")), Json200(kPolicyJson));
  EXPECT_EQ(Ask("HEAD /data HTTP/1.1\r\nHost: localhost\r\n\r\n"),
            Json200(kPolicyJson, "*", /*head=*/true));
  // Each request reads the device anew.
  EXPECT_EQ(DeviceReads(9), 9);
}

TEST_F(WebFrontTest, ReadersAnswersWithTheList) {
  Start("", {{"PROBE_READERS", "ACS \"ACR38U\" 00=0;scanner=1"}});
  EXPECT_EQ(
      Ask(Get("/readers")),
      Json200(R"([{"name":"ACS \"ACR38U\" 00","card":false},{"name":"scanner","card":true}])"));
}

TEST_F(WebFrontTest, EmptyAndFailedReadsAreErrors) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "/data", PlainError(404, "Not Found", "", true)},
      {{{"PROBE_POLICY", "CARD_READER|MHICard|Иван||||0|ENP|||"}},
       "/data",
       PlainError(404, "Not Found", "", true)},
      {{}, "/readers", PlainError(404, "Not Found", "", true)},
      {{{"PROBE_DATA_ERROR", "SCardConnect: no card \"x\""}},
       "/data",
       PlainError(500, "Internal Server Error", "SCardConnect: no card \"x\"", true)},
      {{{"PROBE_READERS_ERROR", "no readers"}},
       "/readers",
       PlainError(500, "Internal Server Error", "no readers", true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + (c.env.empty() ? "" : c.env.begin()->second));
    Start("", c.env);
    EXPECT_EQ(Ask(Get(c.path)), c.expected);
  }
}

TEST_F(WebFrontTest, UnknownPathsAreNotFoundAndUncleanPathsRedirect) {
  Start("", {{"PROBE_POLICY", kPolicyFields}});
  for (const std::string path : {"/", "/data/", "/readers/", "/data/x", "/DATA", "/x"}) {
    EXPECT_EQ(Ask(Get(path)), PlainError(404, "Not Found", "404 page not found", false)) << path;
  }
  struct Case {
    std::string path;
    std::string location;
  };
  const Case redirects[] = {
      {"//data", "/data"},
      {"/x/../data", "/data"},
      {"/./data?a=1&b=<2>", "/data?a=1&b=<2>"},
      {"/data/./", "/data/"},
      {"/a/b/../../readers", "/readers"},
      {"/../data", "/data"},
      {"/d%61ta/..//data", "/data"},
      {"/p%20q//", "/p%20q/"},
  };
  for (const Case& c : redirects) {
    SCOPED_TRACE(c.path);
    std::string html = c.location;
    for (std::size_t at = 0; (at = html.find_first_of("&<>", at)) != std::string::npos;) {
      const std::string entity = html[at] == '&' ? "&amp;" : html[at] == '<' ? "&lt;" : "&gt;";
      html.replace(at, 1, entity);
      at += entity.size();
    }
    const std::string body = "<a href=\"" + html + "\">Moved Permanently</a>.\n\n";
    EXPECT_EQ(Ask(Get(c.path)),
              "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Location: " +
                  c.location + "\r\nDate: *\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body);
  }
  EXPECT_EQ(Ask("POST //data HTTP/1.1\r\nHost: localhost\r\n\r\n"),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /data\r\nDate: *\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(Ask("HEAD //data HTTP/1.1\r\nHost: localhost\r\n\r\n"),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /data\r\nDate: *\r\n\r\n");
  // A percent-encoded path that is already clean is served; no handler ran for the rest.
  EXPECT_EQ(Ask(Get("/d%61ta")), Json200(kPolicyJson));
  EXPECT_EQ(DeviceReads(1), 1);
}

TEST_F(WebFrontTest, ConnectionsStayOpenAsHttpSays) {
  Start("", {{"PROBE_POLICY", kPolicyFields}});
  {
    // HTTP/1.1 keeps the connection; "Connection: close" ends it.
    HttpConnection c(Port());
    c.Send(Get("/data") + Get("/readers"));
    EXPECT_EQ(MaskDate(c.ReadResponse()), Json200(kPolicyJson));
    EXPECT_EQ(MaskDate(c.ReadResponse()), PlainError(404, "Not Found", "", true));
    c.Send(Get("/data", "Connection: close\r\n"));
    EXPECT_THAT(c.ReadResponse(), HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    // HTTP/1.0 closes unless asked to keep alive.
    HttpConnection c(Port());
    c.Send("GET /data HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n");
    const std::string kept = MaskDate(c.ReadResponse());
    EXPECT_EQ(kept.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_THAT(kept, HasSubstr("\r\nConnection: keep-alive\r\n\r\n"));
    c.Send("GET /data HTTP/1.0\r\nHost: localhost\r\n\r\n");
    const std::string last = c.ReadResponse();
    EXPECT_EQ(last.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_THAT(last, Not(HasSubstr("Connection:")));
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    // A request body is read and dropped; the connection goes on.
    HttpConnection c(Port());
    c.Send("POST /data HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5000\r\n\r\n" +
           std::string(5000, 'b') + Get("/data"));
    EXPECT_EQ(MaskDate(c.ReadResponse()), Json200(kPolicyJson));
    EXPECT_EQ(MaskDate(c.ReadResponse()), Json200(kPolicyJson));
    c.Send(
        "POST /data HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\n\r\n" +
        Get("/data"));
    EXPECT_EQ(MaskDate(c.ReadResponse()), Json200(kPolicyJson));
    EXPECT_EQ(MaskDate(c.ReadResponse()), Json200(kPolicyJson));
  }
  {
    // A body past the drain limit is not buffered: the answer says close.
    HttpConnection c(Port());
    std::thread sender([&] {
      c.Send("POST /data HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10000000\r\n\r\n");
      boost::system::error_code ignored;
      try {
        c.Send(std::string(1024 * 1024, 'b'));
      } catch (const std::exception&) {
        // the server may close while we still send
      }
    });
    const std::string answer = c.ReadResponse();
    sender.join();
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
  }
}

TEST_F(WebFrontTest, MalformedRequestsGetAnErrorAndTheServerGoesOn) {
  Start("", {{"PROBE_POLICY", kPolicyFields}});
  const std::string badRequest =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n400 Bad Request";
  struct Case {
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"garbage\r\n\r\n", badRequest},
      {"GET /data HTTP/1.1\r\nHost: localhost\r\nbad header line\r\n\r\n", badRequest},
      {"GET data HTTP/1.1\r\nHost: localhost\r\n\r\n", badRequest},
      {"GET /d%zzata HTTP/1.1\r\nHost: localhost\r\n\r\n", badRequest},
      // Protocol errors carry their reason in the status line as well as in the body.
      {"GET /data HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header"},
      {"GET /data HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 400 Bad Request: too many Host headers\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: too many Host headers"},
      {"GET /data HTTP/1.1\r\nHost: localhost\r\nCookie: " + std::string(100 * 1024, 'c') +
           "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    HttpConnection connection(Port());
    connection.Send(c.request);
    EXPECT_EQ(connection.ReadUntilClose(), c.answer);
  }
  // A client that goes silent mid-request holds only its own connection.
  HttpConnection stalled(Port());
  stalled.Send("GET /da");
  EXPECT_EQ(Ask(Get("/data")), Json200(kPolicyJson));
  EXPECT_EQ(Ask("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(WebFrontTest, OnLoopbackOnlyLoopbackHostsAreServed) {
  Start("", {{"PROBE_POLICY", kPolicyFields}});
  for (const std::string host :
       {"localhost", "LocalHost:5000", "127.0.0.1", "127.0.0.1:80", "[::1]", "[::1]:5000"}) {
    EXPECT_EQ(Ask("GET /data HTTP/1.1\r\nHost: " + host + "\r\n\r\n"), Json200(kPolicyJson))
        << host;
  }
  const int reads = DeviceReads(6);
  const std::string refused = PlainError(403, "Forbidden", "Host not allowed", false);
  for (const std::string host : {"evil.example", "localhost.evil.example", "127.0.0.2",
                                 "localhost:x", "[::2]", "192.0.2.1:5000", ""}) {
    EXPECT_EQ(Ask("GET /data HTTP/1.1\r\nHost: " + host + "\r\n\r\n"), refused) << host;
    // Before routing: no redirect and no 404 either.
    EXPECT_EQ(Ask("GET //x HTTP/1.1\r\nHost: " + host + "\r\n\r\n"), refused) << host;
  }
  // HTTP/1.0 may leave Host out; that is refused too.
  EXPECT_EQ(Ask("GET /data HTTP/1.0\r\n\r\n"), "HTTP/1.0" + refused.substr(8));
  // One allowed read after them all: it is the only one they are followed by.
  EXPECT_EQ(Ask(Get("/data")), Json200(kPolicyJson));
  EXPECT_EQ(DeviceReads(reads + 1), reads + 1);
}

TEST_F(WebFrontTest, AllowAnyHostTurnsTheHostCheckOff) {
  Start(R"("allow_any_host": true)", {{"PROBE_POLICY", kPolicyFields}});
  EXPECT_EQ(Ask("GET /data HTTP/1.1\r\nHost: mis.clinic.example\r\n\r\n"), Json200(kPolicyJson));
}

TEST_F(WebFrontTest, AllowedHostsBindTheRestEndpointsToTheirOrigins) {
  Start(R"("allowed_hosts": "mis.local,localhost:8080")",
        {{"PROBE_POLICY", kPolicyFields}, {"PROBE_READERS", "scanner=1"}});
  EXPECT_EQ(Ask(Get("/data", "Origin: http://mis.local\r\n")),
            Json200(kPolicyJson, "http://mis.local"));
  EXPECT_EQ(Ask(Get("/readers", "Origin: https://localhost:8080\r\n")),
            Json200(R"([{"name":"scanner","card":true}])", "https://localhost:8080"));
  // No Origin (not a cross-origin page): as always.
  EXPECT_EQ(Ask(Get("/data")), Json200(kPolicyJson));
  const int reads = DeviceReads(3);
  const std::string refused = PlainError(403, "Forbidden", "Origin not allowed", false);
  for (const std::string origin :
       {"http://evil.example", "http://localhost", "http://MIS.local", "null", "not a url"}) {
    EXPECT_EQ(Ask(Get("/data", "Origin: " + origin + "\r\n")), refused) << origin;
    EXPECT_EQ(Ask(Get("/readers", "Origin: " + origin + "\r\n")), refused) << origin;
  }
  EXPECT_EQ(Ask(Get("/data")), Json200(kPolicyJson));
  EXPECT_EQ(DeviceReads(reads + 1), reads + 1);
}

TEST_F(WebFrontTest, DefaultAllowedHostsLeaveTheRestAnswersAsTheyWere) {
  Start("", {{"PROBE_POLICY", kPolicyFields}});
  EXPECT_EQ(Ask(Get("/data", "Origin: http://anything.example\r\n")), Json200(kPolicyJson));
}

TEST_F(WebFrontTest, ListensOnLoopbackOnlyUnlessToldOtherwise) {
  const auto externalAddress = boost::asio::ip::make_address("192.0.2.2");
  auto reachable = [&](boost::asio::ip::address address) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({address, Port()}, ec);
    return !ec;
  };
  Start("", {{"PROBE_POLICY", kPolicyFields}});
  EXPECT_TRUE(reachable(boost::asio::ip::make_address("127.0.0.1")));
  EXPECT_TRUE(reachable(boost::asio::ip::make_address("::1")));
  bool hasExternal = false;
  {
    // Only meaningful where this machine has that address.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(boost::asio::ip::tcp::v4(), ec);
    probe.bind({externalAddress, 0}, ec);
    hasExternal = !ec;
  }
  if (hasExternal) {
    EXPECT_FALSE(reachable(externalAddress));
  }
  probe_.Stop();

  Start(R"("listen_address": "0.0.0.0")", {{"PROBE_POLICY", kPolicyFields}});
  EXPECT_TRUE(reachable(boost::asio::ip::make_address("127.0.0.1")));
  if (hasExternal) {
    EXPECT_TRUE(reachable(externalAddress));
    // Not on loopback alone, so any Host is served.
    HttpConnection c(Port(), "192.0.2.2");
    c.Send("GET /data HTTP/1.1\r\nHost: 192.0.2.2\r\n\r\n");
    EXPECT_EQ(MaskDate(c.ReadResponse()), Json200(kPolicyJson));
  }
}

TEST_F(WebFrontTest, ServesManyConnectionsAtOnce) {
  Start("", {{"PROBE_POLICY", kPolicyFields}, {"PROBE_DELAY_MS", "20"}});
  constexpr int kConnections = 200;
  constexpr int kRequests = 3;
  std::atomic<int> correct{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back([&] {
      try {
        HttpConnection c(Port());
        for (int r = 0; r < kRequests; ++r) {
          c.Send(Get("/data"));
          if (MaskDate(c.ReadResponse()) == Json200(kPolicyJson)) {
            ++correct;
          }
        }
      } catch (const std::exception&) {
        // counted as missing
      }
    });
  }
  for (auto& client : clients) {
    client.join();
  }
  EXPECT_EQ(correct, kConnections * kRequests);
}

TEST_F(WebFrontTest, RunningOutOfDescriptorsIsRiddenOut) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan checks a virtual call by writing to a pipe, which it cannot open
  // once the descriptors are gone, and then reports a false type mismatch.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  Start("", {{"PROBE_POLICY", kPolicyFields}, {"PROBE_MAX_FILES", "40"}});
  {
    std::vector<std::unique_ptr<HttpConnection>> hogs;
    for (int i = 0; i < 60; ++i) {
      hogs.push_back(std::make_unique<HttpConnection>(Port()));
    }
    EXPECT_TRUE(probe_->WaitForStderr("http: Accept error: Too many open files; retrying in", 10s))
        << probe_->Stderr();
  }
  // Once the hogs are gone, the server answers again.
  EXPECT_EQ(Ask(Get("/data")), Json200(kPolicyJson));
}

TEST_F(WebFrontTest, WebSocketModeRefusesPlainRequestsOnEveryPath) {
  Start(R"("use_ws": true)", {{"PROBE_POLICY", kPolicyFields}});
  for (const std::string path : {"/data", "/readers", "/", "/anything"}) {
    EXPECT_EQ(Ask(Get(path)),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Sec-Websocket-Version: 13\r\nX-Content-Type-Options: nosniff\r\nDate: *\r\n"
              "Content-Length: 48\r\n\r\nBad Request\nCould not open websocket connection\n")
        << path;
  }
  EXPECT_EQ(DeviceReads(), 0);
}

class WebFrontTlsTest : public WebFrontTest {
 protected:
  void SetUp() override {
    const std::string openssl = testing::FindProgram("openssl");
    ASSERT_FALSE(openssl.empty()) << "openssl is needed to make a test certificate";
    std::string err;
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), openssl);
      const auto exit = testing::RunProcess(args, dir_.path(), nullptr, &err);
      ASSERT_EQ(exit.status, 0) << err;
    };
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", "key.pem", "-out", "cert.pem", "-days", "2", "-subj", "/CN=localhost"});
    run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
         "other-key.pem"});
    run({"pkey", "-in", "key.pem", "-aes128", "-passout", "pass:secret", "-out", "locked-key.pem"});
  }
};

TEST_F(WebFrontTlsTest, ServesHttpsAndSurvivesBadClients) {
  Start(R"("use_ssl": true)", {{"PROBE_POLICY", kPolicyFields}});
  EXPECT_EQ(Ask(Get("/data"), /*tls=*/true), Json200(kPolicyJson));
  {
    HttpConnection c(Port(), "127.0.0.1", /*tls=*/true);
    c.Send(Get("/data") + Get("/data"));
    EXPECT_EQ(MaskDate(c.ReadResponse()), Json200(kPolicyJson));
    EXPECT_EQ(MaskDate(c.ReadResponse()), Json200(kPolicyJson));
  }
  // A plain-HTTP client is told so; a stalled one holds only its own connection.
  HttpConnection stalled(Port());
  stalled.Send("GE");
  {
    HttpConnection plain(Port());
    plain.Send(Get("/data"));
    EXPECT_EQ(plain.ReadUntilClose(),
              "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  }
  {
    HttpConnection garbage(Port());
    garbage.Send("hello, world\n");
    EXPECT_TRUE(garbage.ClosedByServer());
  }
  EXPECT_TRUE(probe_->WaitForStderr("http: TLS handshake error from 127.0.0.1:", 5s));
  EXPECT_EQ(Ask(Get("/data"), /*tls=*/true), Json200(kPolicyJson));
}

TEST_F(WebFrontTlsTest, UnusableCertificatesAreFatal) {
  testing::WriteFile(dir_ / "not-pem.pem", "not a certificate\n");
  struct Case {
    std::string server;
    std::string error;
  };
  const Case cases[] = {
      {R"("use_ssl": true, "cert_file_path": "missing.pem")",
       "Web server run error: open missing.pem: No such file or directory\n"},
      {R"("use_ssl": true, "key_file_path": "missing.pem")",
       "Web server run error: open missing.pem: No such file or directory\n"},
      {R"("use_ssl": true, "cert_file_path": ".")",
       "Web server run error: read .: Is a directory\n"},
      {R"("use_ssl": true, "cert_file_path": "not-pem.pem")",
       "Web server run error: tls: no certificate in not-pem.pem: "},
      {R"("use_ssl": true, "key_file_path": "not-pem.pem")",
       "Web server run error: tls: no private key in not-pem.pem: "},
      {R"("use_ssl": true, "key_file_path": "other-key.pem")",
       "Web server run error: tls: private key in other-key.pem does not match the certificate "
       "in cert.pem\n"},
      // Refused at once, with what to do: nothing may ask for the pass phrase.
      {R"("use_ssl": true, "key_file_path": "locked-key.pem")",
       "Web server run error: tls: the private key in locked-key.pem is locked with a pass "
       "phrase, which is not supported: nobody is there to type it when the service starts. "
       "Write the key without a pass phrase (openssl pkey -in locked-key.pem -out "
       "key-plain.pem asks for it once), let only the service's user read the new file, and set "
       "\"key_file_path\" to it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_THAT(FatalRunOnFreePort(c.server), HasSubstr(c.error));
  }
}

TEST_F(WebFrontTest, ListenFailuresAreFatal) {
  // A port in use, reported even when the certificate is missing too.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(
      io, {boost::asio::ip::make_address("127.0.0.1"), testing::FreePort()});
  const std::uint16_t taken = holder.local_endpoint().port();
  for (const std::string server : {R"("use_ws": false)", R"("use_ws": true)",
                                   R"("use_ssl": true, "cert_file_path": "missing.pem")"}) {
    EXPECT_THAT(
        FatalRun(server, taken),
        testing::FullyMatches(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Application: .*\n)"
                              R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Config: \n.*\n.*\n.*\n)"
                              R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Web server run error: )"
                              R"(listen tcp 127\.0\.0\.1:\d+: bind: Address already in use\n)"))
        << server;
  }
  // Not a port at all.
  probe_.Spawn({.port = 70000});
  EXPECT_EQ(probe_->Wait().status, 1);
  EXPECT_THAT(probe_->Stderr(),
              HasSubstr("Web server run error: listen tcp: address 70000: invalid port\n"));
  EXPECT_THAT(FatalRunOnFreePort(R"("listen_address": "mis.local")"),
              HasSubstr("Web server run error: listen tcp: \"mis.local\" is not an IP address"));
}

// Per-session mode (terminal servers): each user's instance takes the first
// free port of the range and serves only its own user's connections.
const std::string kPerSession = R"("per_session": true, "session_ports": 4)";
const std::string kTaking = "Per-session mode: serving this user's session on port ";

TEST_F(WebFrontTest, PerSessionServesThisUsersConnections) {
  Start(kPerSession, {{"PROBE_POLICY", kPolicyFields}});
  EXPECT_EQ(Ask(Get("/data")), Json200(kPolicyJson));
  EXPECT_THAT(probe_->Stderr(), HasSubstr(kTaking + std::to_string(Port()) + "\n"));
  // (The fixture's readiness probe may have closed before its lookup, and
  // been refused as a connection without an owner.)
  EXPECT_THAT(probe_->Stderr(), Not(HasSubstr("belongs to another user")));
}

TEST_F(WebFrontTest, PerSessionRefusesAnotherUsersConnectionBeforeReadingTheDevice) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to connect as another user";
  }
  const std::string setpriv = testing::FindProgram("setpriv");
  const std::string bash = testing::FindProgram("bash");
  ASSERT_FALSE(setpriv.empty() || bash.empty()) << "util-linux's setpriv and bash";
  Start(kPerSession, {{"PROBE_POLICY", kPolicyFields}});
  // nobody's request, through bash's /dev/tcp.
  const std::string request =
      R"(GET /data HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n)";
  testing::Process other({setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", bash, "-c",
                          "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(Port()) + " && printf '" +
                              request + "' >&3 && cat <&3"},
                         std::filesystem::temp_directory_path());
  EXPECT_EQ(other.Wait().status, 0) << other.Stderr();
  EXPECT_THAT(other.Stdout(), ::testing::StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_THAT(other.Stdout(),
              HasSubstr("\r\n\r\nThis service belongs to another user's session\n"));
  EXPECT_THAT(other.Stdout(), Not(HasSubstr("Иван")));
  EXPECT_TRUE(probe_->WaitForStderr("http: refused the connection from port ", 5s))
      << probe_->Stderr();
  EXPECT_THAT(probe_->Stderr(), HasSubstr(": the connection belongs to another user\n"));
  // This user's request after it is served, and is the only read of the device.
  EXPECT_EQ(Ask(Get("/data")), Json200(kPolicyJson));
  EXPECT_EQ(DeviceReads(1), 1);
}

TEST_F(WebFrontTest, PerSessionInstancesWithOneConfigurationTakeDifferentPorts) {
  Start(kPerSession, {{"PROBE_POLICY", kPolicyFields}});
  const std::uint16_t first = Port();
  const auto firstInstance = probe_.Release();
  probe_.Spawn({.server = kPerSession, .env = {{"PROBE_POLICY", kPolicyFields}}, .port = first});
  ASSERT_TRUE(probe_->WaitForStderr(kTaking, 10s)) << probe_->Stderr();
  std::string log = probe_->Stderr();
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        log = probe_->Stderr();
        return log.find('\n', log.find(kTaking)) != std::string::npos;
      },
      5s, 2ms));
  const int second = std::stoi(log.substr(log.find(kTaking) + kTaking.size()));
  EXPECT_GT(second, first);
  EXPECT_LT(second, first + 4);
  // Both serve, each on its own port.
  EXPECT_EQ(MaskDate(testing::Exchange(static_cast<std::uint16_t>(second), Get("/data"))),
            Json200(kPolicyJson));
  EXPECT_EQ(Ask(Get("/data")), Json200(kPolicyJson));
  EXPECT_TRUE(firstInstance->Running());
}

}  // namespace
}  // namespace tavro

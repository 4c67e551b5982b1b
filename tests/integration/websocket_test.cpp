#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/service_under_test.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::WsPage;

const std::string kAnnaFields =
    "CARD_READER|MHICard|Анна|Петрова <b>|Сергеевна|05.11.1990|2|OMS20|1234567890123456||";
const std::string kAnnaJson =
    R"({"device":"CARD_READER","card":"MHICard","name":"Анна","surname":"Петрова \u003cb\u003e",)"
    R"("patronymic":"Сергеевна","birthDate":"05.11.1990","gender":2,"policyType":"OMS20",)"
    R"("policyNumber":"1234567890123456","policyIssueDate":"","insuranceAccountNumber":""})";
const std::string kIvanFields = "CARD_READER|MHICard|Иван|Иванов|||0|OMS20|7||";

std::string DataMessage(const std::string& policyJson) {
  return R"({"type":"data","data":)" + policyJson + "}\n";
}

class WebSocketTest : public ::testing::Test {
 protected:
  void Start(const std::string& server = "", std::map<std::string, std::string> env = {}) {
    env["PROBE_POLICY_FILE"] = (dir_ / "policy.txt").string();
    env["PROBE_READERS_FILE"] = (dir_ / "readers.txt").string();
    const auto started =
        probe_.Start({.server = R"("use_ws": true)" + (server.empty() ? "" : ", " + server),
                      .env = std::move(env)});
    ASSERT_TRUE(started) << started.error().message;
  }

  std::uint16_t Port() const { return probe_.Port(); }

  // How many descriptors the probe has open: one more for each connection.
  std::size_t Descriptors() {
    return static_cast<std::size_t>(testing::OpenDescriptors(probe_->Pid()));
  }
  // The same once the probe has closed every connection but `pages` (the
  // start's own check of the port, say): a socket the probe still holds
  // after its peer closed it is a descriptor the count must not take in.
  std::size_t SettledDescriptors(long pages) {
    EXPECT_TRUE(testing::PollUntil([&] { return testing::OpenConnections(Port()) == pages; }, 8s));
    return Descriptors();
  }

  void SetReaders(const std::string& readers) { testing::WriteFile(dir_ / "readers.txt", readers); }
  void SetPolicy(const std::string& fields) { testing::WriteFile(dir_ / "policy.txt", fields); }

  // A page that has said "readers" and got the device list.
  std::unique_ptr<WsPage> Subscribe(const std::string& headers = "", bool tls = false,
                                    int receiveBuffer = 0) {
    auto page = std::make_unique<WsPage>(Port(), headers, tls, "/", receiveBuffer);
    EXPECT_TRUE(page->Open()) << page->Answer();
    page->SendText(R"({"type":"readers"})");
    EXPECT_EQ(page->ReadMessage(8s), R"({"type":"readers","data":[{"name":"reader","card":true}]})"
                                     "\n");
    return page;
  }

  std::string Refusal(unsigned status, const std::string& reason) {
    const std::string body = reason + "\nCould not open websocket connection\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nSec-Websocket-Version: 13\r\n"
           "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  testing::ServiceUnderTest probe_{TAVRO_WEB_PROBE_PATH};
  const testing::TempDir& dir_ = probe_.Dir();
};

TEST_F(WebSocketTest, RefusalsCarryTheirStatusAndTwoLines) {
  Start(R"("allowed_hosts": "mis.local")");
  const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\n";
  const std::string version = "Sec-WebSocket-Version: 13\r\n";
  const std::string key = "Sec-WebSocket-Key: " + std::string(testing::kSampleKey) + "\r\n";
  struct Case {
    std::string request;
    unsigned status;
    std::string reason;
  };
  const Case cases[] = {
      {"GET /data HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, "Bad Request"},
      {"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\nUpgrade: websocket\r\n" +
           version + key + "\r\n",
       400, "Bad Request"},
      {"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\n" + version + key + "\r\n", 400,
       "Bad Request"},
      {"POST / HTTP/1.1\r\nHost: localhost\r\n" + upgrade + version + key +
           "Content-Length: 0\r\n\r\n",
       405, "Method Not Allowed"},
      {"GET / HTTP/1.1\r\nHost: localhost\r\n" + upgrade + "Sec-WebSocket-Version: 8\r\n" + key +
           "\r\n",
       400, "Bad Request"},
      {"GET / HTTP/1.1\r\nHost: localhost\r\n" + upgrade + version + key +
           "Origin: http://evil.example\r\n\r\n",
       403, "Forbidden"},
      {"GET / HTTP/1.1\r\nHost: localhost\r\n" + upgrade + version + "\r\n", 400, "Bad Request"},
      {"GET / HTTP/1.1\r\nHost: localhost\r\n" + upgrade + version + "Sec-WebSocket-Key: \r\n\r\n",
       400, "Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(testing::MaskDate(testing::Exchange(Port(), c.request)), Refusal(c.status, c.reason));
  }
  // Tokens are found in lists and in any case.
  WsPage listed(Port(), "Origin: http://mis.local\r\n");
  EXPECT_TRUE(listed.Open()) << listed.Answer();
}

TEST_F(WebSocketTest, TheUpgradeIsAnsweredWithExactlyTheThreeHeaders) {
  Start();
  WsPage page(Port());
  EXPECT_EQ(page.Answer(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
                std::string(testing::kSampleAccept) + "\r\n\r\n");
  // The same through lists of tokens in other letter cases, on any path.
  testing::HttpConnection other(Port());
  other.Send(
      "GET /some/path?q=1 HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive, UPGRADE\r\n"
      "Upgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
      std::string(testing::kSampleKey) + "\r\n\r\n");
  EXPECT_EQ(other.ReadResponse().substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
  // Tokens over several header lines, and a version list holding 13.
  testing::HttpConnection spread(Port());
  spread.Send(
      "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nSec-WebSocket-Version: 8, 13\r\nSec-WebSocket-Key: " +
      std::string(testing::kSampleKey) + "\r\n\r\n");
  EXPECT_EQ(spread.ReadResponse().substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
  // A page that speaks before it is answered is closed without an answer.
  testing::HttpConnection eager(Port());
  eager.Send(
      "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
      std::string(testing::kSampleKey) + "\r\n\r\n\x81\x80\x01\x02\x03\x04");
  EXPECT_EQ(eager.ReadUntilClose(), "");
}

TEST_F(WebSocketTest, OriginsAreCheckedAgainstTheAllowedHosts) {
  struct Case {
    std::string allowed;
    std::string origin;  // empty: no Origin header
    bool open;
  };
  const Case cases[] = {
      {"*", "http://anything.example", true},
      {"*", "::not a url::", true},
      {"*,mis.local", "http://anything.example", false},
      {"mis.local,localhost:8080", "", true},
      {"mis.local,localhost:8080", "http://localhost:8080", true},
      {"mis.local,localhost:8080", "http://localhost:8081", false},
      {"mis.local,localhost:8080", "http://MIS.local", false},
      {"mis.local, localhost:8080", "http://localhost:8080", false},  // the space stays
      {"mis.local", "null", false},
      {"mis.local,", "null", true},  // a trailing comma makes an empty entry
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed + " / " + c.origin);
    Start(R"("allowed_hosts": ")" + c.allowed + R"(")");
    WsPage page(Port(), c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n");
    EXPECT_EQ(page.Open(), c.open) << page.Answer();
    if (!c.open) {
      EXPECT_EQ(testing::MaskDate(page.Answer()), Refusal(403, "Forbidden"));
    }
  }
}

TEST_F(WebSocketTest, AnnouncementReadersAndDataFollowThePushPasses) {
  Start();
  WsPage page(Port());
  ASSERT_TRUE(page.Open());
  // Other types are logged and reading goes on; the value comparison is exact.
  page.SendText(R"({"type":"hello","extra":1})");
  page.SendText(R"({"type":"Readers"})");
  EXPECT_TRUE(probe_->WaitForStderr("Received incorrect input message: Type - hello\n", 5s));
  EXPECT_TRUE(probe_->WaitForStderr("Received incorrect input message: Type - Readers\n", 5s));
  // A ping is answered with a pong carrying its payload.
  page.SendFrame(9, "are you there");
  const auto pong = page.ReadFrame(5s);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(pong->payload, "are you there");

  // The list at once when a reader is there. (The rules of the wait and of
  // the push passes are tested in memory on a fake clock; here they are
  // proved on the wire.)
  SetReaders("reader=1");
  const auto asked = Clock::now();
  page.SendFrame(2, R"({"TYPE":"readers"} and whatever follows)");  // binary is read alike
  const auto readers = page.ReadMessage(8s);
  const auto waited = Clock::now() - asked;
  EXPECT_EQ(readers, R"({"type":"readers","data":[{"name":"reader","card":true}]})"
                     "\n");
  EXPECT_LT(waited, 2s);

  // Data at the next pass, in one text frame.
  SetPolicy(kAnnaFields);
  const auto frame = page.ReadFrame(8s);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->opcode, 1);  // text
  EXPECT_TRUE(frame->fin);
  EXPECT_EQ(frame->payload, DataMessage(kAnnaJson));
  // A change is sent at the next pass. Nothing else is ever read from the page.
  page.SendText("this is never read");
  SetPolicy(kIvanFields);
  const auto ivan = page.ReadMessage(8s);
  ASSERT_TRUE(ivan.has_value());
  EXPECT_THAT(*ivan, HasSubstr(R"("name":"Иван","surname":"Иванов")"));
  EXPECT_THAT(probe_->Stderr(), Not(HasSubstr("Websocket message")));
}

TEST_F(WebSocketTest, WhatIsNotAMessageEndsTheConnection) {
  SetReaders("reader=1");
  Start();
  struct Case {
    std::function<void(WsPage&)> send;
    std::string logged;
    std::string closeCode = {};  // of a close frame before the end; empty: none
  };
  const Case cases[] = {
      {[](WsPage& p) { p.SendText("not json"); },
       R"(Websocket message read error: "invalid character 'n' at line 1, column 1")"},
      {[](WsPage& p) { p.SendText(""); },
       R"(Websocket message read error: "unexpected end of JSON input: no value found")"},
      {[](WsPage& p) { p.SendText(R"({"type":5})"); },
       R"(Websocket message read error: "field \"type\": expected a string, found a number")"},
      {[](WsPage& p) { p.SendText("[1]"); },
       R"(Websocket message read error: "the top-level JSON value must be an object, found an array")"},
      // Too long: refused as soon as its length is known, perhaps while it is
      // still sent, with the close code for "too big".
      {[](WsPage& p) {
         try {
           p.SendText(std::string(70 * 1024, ' '));
         } catch (const std::exception&) {
         }
       },
       R"(Websocket message read error: "The WebSocket message exceeded the locally configured limit")",
       std::string("\x03\xf1", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    WsPage page(Port());
    ASSERT_TRUE(page.Open());
    c.send(page);
    EXPECT_TRUE(probe_->WaitForStderr(c.logged + "\n", 5s)) << probe_->Stderr();
    if (!c.closeCode.empty()) {
      const auto frame = page.ReadFrame(5s);
      ASSERT_TRUE(frame.has_value());
      EXPECT_EQ(frame->opcode, 8);
      EXPECT_EQ(frame->payload.substr(0, 2), c.closeCode);
    }
    // Otherwise no closing handshake: the network connection just ends.
    EXPECT_TRUE(page.ClosedByServer());
  }
  // A close from the page is answered with a close of the same code.
  WsPage closing(Port());
  ASSERT_TRUE(closing.Open());
  closing.SendFrame(8, std::string("\x03\xe9", 2) + "going away");
  const auto answer = closing.ReadFrame(5s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->opcode, 8);
  EXPECT_EQ(answer->payload.substr(0, 2), std::string("\x03\xe9", 2));
  EXPECT_TRUE(closing.ClosedByServer());
}

TEST_F(WebSocketTest, EveryPageGetsTheChangeAndVanishedPagesAreDropped) {
  SetReaders("reader=1");
  SetPolicy(kAnnaFields);
  Start();
  auto first = Subscribe();
  auto second = Subscribe();
  EXPECT_EQ(first->ReadMessage(8s), DataMessage(kAnnaJson));
  EXPECT_EQ(second->ReadMessage(8s), DataMessage(kAnnaJson));
  // A page that has gone is dropped at the next pass, or when a send to it
  // fails; the other still gets its messages.
  const std::size_t withBoth = SettledDescriptors(2);
  second->Connection().Reset();
  SetPolicy(kIvanFields);
  EXPECT_TRUE(first->ReadMessage(8s).has_value());
  SetPolicy(kAnnaFields);
  EXPECT_EQ(first->ReadMessage(8s), DataMessage(kAnnaJson));
  EXPECT_TRUE(testing::PollUntil([&] { return Descriptors() == withBoth - 1; }, 8s));
}

// Nobody reads a page after it has subscribed, and the record may not change
// for days: a page that closes (over TCP or TLS) is still dropped at the next
// pass, quietly, so that pages that reload do not use up descriptors.
TEST_F(WebSocketTest, APageThatLeavesIsDroppedWithoutARecordToSend) {
  SetReaders("reader=1");
  Start();
  auto staying = Subscribe();
  for (int round = 0; round < 3; ++round) {
    auto leaving = Subscribe();
    // The page's end closes (its FIN, as when a tab goes); the server's end
    // then closes too, which the page sees as the end of the stream.
    ASSERT_EQ(::shutdown(leaving->Connection().NativeHandle(), SHUT_WR), 0);
    EXPECT_TRUE(leaving->ClosedByServer(8s)) << "round " << round;
  }
  EXPECT_THAT(probe_->Stderr(), Not(HasSubstr("error")));
  // The one that stays still gets what comes.
  SetPolicy(kAnnaFields);
  EXPECT_EQ(staying->ReadMessage(8s), DataMessage(kAnnaJson));
}

TEST_F(WebSocketTest, APageThatStopsReadingHoldsTheOthersNoLongerThanTheSendLimit) {
  SetReaders("reader=1");
  Start();
  auto stalled = Subscribe("", false, /*receiveBuffer=*/4096);
  auto live = Subscribe();
  // Records of several megabytes fill every buffer on the way to a page that
  // does not read.
  const std::string big(3 * 1024 * 1024, 'x');
  SetPolicy("CARD_READER|MHICard|" + big + "|A|||0|OMS20|1||");
  const auto changed = Clock::now();
  // A long message leaves in frames of at most the 4096-byte write buffer:
  // a text frame, then continuation frames, the last one final.
  auto frame = live->ReadFrame(15s);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->opcode, 1);
  std::size_t frames = 1;
  std::size_t length = frame->payload.size();
  while (frame && !frame->fin) {
    EXPECT_LE(frame->payload.size(), 4096u);
    frame = live->ReadFrame(15s);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->opcode, 0);
    length += frame->payload.size();
    ++frames;
  }
  EXPECT_GT(frames, big.size() / 4096);
  EXPECT_GT(length, big.size());
  SetPolicy("CARD_READER|MHICard|" + big + "|B|||0|OMS20|1||");
  EXPECT_TRUE(live->ReadMessage(15s).has_value());
  // Two passes, one of which may wait the whole send limit on the stalled
  // page, and room for a sanitizer build on a busy machine to move 6 MiB.
  // Without the limit the live page would wait for as long as the stalled
  // one does not read, that is for good.
  EXPECT_LT(Clock::now() - changed, 3s + 3s + 5s + 10s);
  EXPECT_TRUE(probe_->WaitForStderr("Websocket message send error: ", 10s));
}

// Fifty pages and one that has stopped reading, and a change of several
// megabytes, more than the stalled page's buffers take: every reading page
// gets the whole record, and the stalled one is dropped at the send limit.
TEST_F(WebSocketTest, FiftyPagesGetAChangeThatAStalledPageCannotTake) {
  SetReaders("reader=1");
  Start();
  auto stalled = Subscribe("", false, /*receiveBuffer=*/4096);
  std::vector<std::unique_ptr<WsPage>> pages;
  for (int i = 0; i < 50; ++i) {
    pages.push_back(Subscribe());
  }
  const std::string big(3 * 1024 * 1024, 'x');
  SetPolicy("CARD_READER|MHICard|" + big + "|A|||0|OMS20|1||");
  // The pages read at once, as browsers do: the server writes to one page
  // at a time, in an order of its own.
  std::vector<std::future<std::optional<std::string>>> received;
  for (auto& page : pages) {
    received.push_back(std::async(std::launch::async, [&page] { return page->ReadMessage(30s); }));
  }
  for (auto& message : received) {
    const auto text = message.get();
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->starts_with(R"({"type":"data","data":{"device":"CARD_READER")"));
    EXPECT_GT(text->size(), big.size());
  }
  EXPECT_TRUE(probe_->WaitForStderr("Websocket message send error: ", 15s)) << probe_->Stderr();
  EXPECT_TRUE(probe_->Running());
}

class SecureWebSocketTest : public WebSocketTest {
 protected:
  void SetUp() override {
    const std::string openssl = testing::FindProgram("openssl");
    ASSERT_FALSE(openssl.empty());
    std::string err;
    const auto made =
        testing::RunProcess({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "key.pem", "-out",
                             "cert.pem", "-days", "2", "-subj", "/CN=localhost"},
                            dir_.path(), nullptr, &err);
    ASSERT_EQ(made.status, 0) << err;
  }
};

TEST_F(SecureWebSocketTest, WorksOverTls) {
  SetReaders("reader=1");
  SetPolicy(kAnnaFields);
  Start(R"("use_ssl": true)");
  auto page = Subscribe("", /*tls=*/true);
  EXPECT_EQ(page->ReadMessage(8s), DataMessage(kAnnaJson)) << probe_->Stderr();
  // A page that leaves is dropped at the next pass, as over TCP.
  ASSERT_EQ(::shutdown(page->Connection().NativeHandle(), SHUT_WR), 0);
  EXPECT_TRUE(page->ClosedByServer(8s));
}

}  // namespace
}  // namespace tavro

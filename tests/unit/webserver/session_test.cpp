#include "webserver/session.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/fail_count.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/test_stream.hpp"

namespace tavro::webserver {
namespace {

namespace test = boost::beast::test;
using ::testing::ElementsAre;
using ::testing::StartsWith;

using testing::kSessionDate;

// Answers with what it was asked: the method, the path and the query.
// "/throw" throws, "/take" takes the connection over.
struct EchoHandler {
  std::size_t pendingAtTakeOver = 0;
  bool tookOver = false;

  void operator()(const http::Request& request, http::Response& response) {
    if (request.parsed.path == "/throw") {
      throw std::runtime_error("broken handler");
    }
    if (request.parsed.path == "/take") {
      auto taken = request.takeOver();
      tookOver = taken.transport != nullptr;
      pendingAtTakeOver = taken.pendingBytes;
      return;
    }
    response.SetHeader("Content-Type", "text/plain");
    response.Write(std::string(request.method) + " " + request.parsed.path + " " +
                   request.parsed.rawQuery);
  }
};

struct Outcome {
  std::string written;
  bool takenOver = false;
};

// Runs a session over an in-memory stream that holds `input` and then ends;
// each read takes at most `readSize` bytes, and the `failAt`-th operation
// fails (0: none).
Outcome Serve(EchoHandler& echo, std::string_view input, std::size_t readSize,
              std::size_t failAt = 0, bool refused = false) {
  boost::asio::io_context io;
  test::fail_count failures(failAt == 0 ? std::size_t(-1) : failAt - 1);
  test::stream server(io, failures);
  test::stream client(io);
  server.connect(client);
  server.append(input);
  server.close_remote();
  server.read_size(readSize);
  const http::RequestHandler handler = [&](const http::Request& request, http::Response& response) {
    echo(request, response);
  };
  Outcome outcome;
  outcome.takenOver =
      ServeRequests(server,
                    {.handler = handler,
                     .peer = "127.0.0.1:5000",
                     .date = testing::SessionDate,
                     .refused = refused},
                    [&]() -> std::unique_ptr<http::Transport> {
                      return std::make_unique<StreamTransport<test::stream>>(std::move(server));
                    });
  outcome.written = client.str();
  return outcome;
}

std::string Ok(std::string_view body, std::string_view version = "1.1",
               std::string_view connection = "") {
  return "HTTP/" + std::string(version) +
         " 200 OK\r\nContent-Type: text/plain\r\nDate: " + std::string(kSessionDate) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(connection) +
         "\r\n" + std::string(body);
}

std::string ProtocolError(std::string_view error) {
  return "HTTP/1.1 " + std::string(error) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         std::string(error);
}

const std::string kGet = "GET /data?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n";

struct Case {
  std::string name;
  std::string input;
  std::string output;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"OneRequestOnAKeptConnection", kGet, Ok("GET /data x=1")},
      {"PipelinedRequestsAreAnsweredInTurn",
       kGet + "HEAD /readers HTTP/1.1\r\nHost: a\r\n\r\n" + kGet,
       Ok("GET /data x=1") + "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: " +
           std::string(kSessionDate) + "\r\nContent-Length: 14\r\n\r\n" + Ok("GET /data x=1")},
      {"Http10ClosesUnlessKeptAlive", "GET /a HTTP/1.0\r\n\r\n" + kGet, Ok("GET /a ", "1.0")},
      {"Http10KeptAlive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + kGet,
       Ok("GET /a ", "1.0", "Connection: keep-alive\r\n") + Ok("GET /data x=1")},
      {"ConnectionCloseEndsTheConnection",
       "GET /a HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n" + kGet,
       Ok("GET /a ", "1.1", "Connection: close\r\n")},
      {"ABodyIsDrainedAndTheConnectionGoesOn",
       "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello" + kGet,
       Ok("POST /a ") + Ok("GET /data x=1")},
      {"AChunkedBodyIsDrained",
       "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
           kGet,
       Ok("POST /a ") + Ok("GET /data x=1")},
      {"AClientWaitingForContinueIsAnsweredAndClosed",
       "POST /a HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       Ok("POST /a ", "1.1", "Connection: close\r\n")},
      {"ABodyBeyondTheDrainLimitClosesAfterTheAnswer",
       "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'x') +
           kGet,
       Ok("POST /a ", "1.1", "Connection: close\r\n")},
      {"GarbageIsABadRequest", "NOT HTTP AT ALL\r\n\r\n", ProtocolError("400 Bad Request")},
      {"AMalformedEscapeIsABadRequest", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n",
       ProtocolError("400 Bad Request")},
      {"HugeHeadersAreRefused",
       "GET / HTTP/1.1\r\nHost: a\r\nCookie: " + std::string(70 * 1024, 'c') + "\r\n\r\n",
       ProtocolError("431 Request Header Fields Too Large")},
      {"OnlyHttp1IsSpoken", "GET / HTTP/2.0\r\nHost: a\r\n\r\n" + kGet,
       ProtocolError("400 Bad Request")},
      {"Http11NeedsAHost", "GET / HTTP/1.1\r\n\r\n",
       ProtocolError("400 Bad Request: missing required Host header")},
      {"OneHostOnly", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       ProtocolError("400 Bad Request: too many Host headers")},
      {"AnUnfinishedRequestIsNotAnswered", "GET /data HTTP/1.1\r\nHost: a\r\n", ""},
      {"AnUnfinishedBodyIsAnsweredAndTheConnectionClosed",
       "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nhell",
       Ok("POST /a ", "1.1", "Connection: close\r\n")},
      {"AThrowingHandlerEndsTheConnection", kGet + "GET /throw HTTP/1.1\r\nHost: a\r\n\r\n" + kGet,
       Ok("GET /data x=1")},
  };
  return cases;
}

class SessionTest : public ::testing::TestWithParam<Case> {};

TEST_P(SessionTest, AnswersAlikeHoweverTheBytesArrive) {
  const Case& c = GetParam();
  testing::LogCapture log;
  for (const std::size_t readSize : {std::size_t(1) << 20, std::size_t(1), std::size_t(7)}) {
    SCOPED_TRACE("read size " + std::to_string(readSize));
    EchoHandler echo;
    const Outcome outcome = Serve(echo, c.input, readSize);
    EXPECT_FALSE(outcome.takenOver);
    EXPECT_EQ(outcome.written, c.output);
  }
  if (c.name == "AThrowingHandlerEndsTheConnection") {
    EXPECT_THAT(log.Messages(), ElementsAre("http: panic serving 127.0.0.1:5000: broken handler",
                                            "http: panic serving 127.0.0.1:5000: broken handler",
                                            "http: panic serving 127.0.0.1:5000: broken handler"));
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, SessionTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& tested) {
                           return tested.param.name;
                         });

// A connection refused when accepted (another user's, in per-session mode):
// whatever it asks, REST or the WebSocket handshake, it gets the one 403 and
// the connection closes; the handler (and so the device) is never reached.
TEST(SessionRefusedTest, EveryRequestGetsTheRefusalAndTheConnectionCloses) {
  const std::string refusal =
      "HTTP/1.1 403 Forbidden\r\nAccess-Control-Allow-Origin: *\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nDate: " +
      std::string(kSessionDate) +
      "\r\nContent-Length: 47\r\nConnection: close\r\n\r\n"
      "This service belongs to another user's session\n";
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: localhost:5000\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Origin: http://mis.local\r\n\r\n";
  const std::string cases[] = {
      kGet,
      kGet + kGet,  // a second request on the connection is never read
      upgrade,
      "GET /take HTTP/1.1\r\nHost: a\r\n\r\n",  // not even a handler that takes over
      "POST /data HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
  };
  for (const std::string& input : cases) {
    for (const std::size_t readSize : {std::size_t(1), std::size_t(7), input.size()}) {
      SCOPED_TRACE(input.substr(0, 20) + " in pieces of " + std::to_string(readSize));
      EchoHandler echo;
      const Outcome outcome = Serve(echo, input, readSize, 0, /*refused=*/true);
      EXPECT_EQ(outcome.written, refusal);
      EXPECT_FALSE(outcome.takenOver);
      EXPECT_FALSE(echo.tookOver);
    }
  }
  // The same connection accepted is served.
  EchoHandler echo;
  EXPECT_EQ(Serve(echo, kGet, kGet.size()).written, Ok("GET /data x=1"));
}

TEST(SessionFailureTest, AFailingReadOrWriteEndsTheSessionCleanly) {
  // Every operation of a busy exchange fails in turn: the session stops,
  // having written a part of what it writes when nothing fails.
  const std::string input = kGet + "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello" +
                            "HEAD /b HTTP/1.1\r\nHost: a\r\n\r\n" + kGet;
  EchoHandler echo;
  const std::string whole = Serve(echo, input, 7).written;
  ASSERT_FALSE(whole.empty());
  std::size_t failAt = 1;
  for (;; ++failAt) {
    SCOPED_TRACE("failing operation " + std::to_string(failAt));
    const Outcome outcome = Serve(echo, input, 7, failAt);
    EXPECT_FALSE(outcome.takenOver);
    EXPECT_THAT(whole, StartsWith(outcome.written));
    if (outcome.written == whole) {
      break;
    }
  }
  EXPECT_GT(failAt, 10u);  // the exchange took many operations, each of which failed once
}

TEST(SessionTakeOverTest, TheHandlerGetsTheConnectionAndWhatFollowedTheRequest) {
  struct TakeOverCase {
    std::string input;
    std::size_t pending;
  };
  const TakeOverCase cases[] = {
      {"GET /take HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"GET /take HTTP/1.1\r\nHost: a\r\n\r\nearly", 5},
      {kGet + "GET /take HTTP/1.1\r\nHost: a\r\n\r\n", 0},
  };
  for (const TakeOverCase& c : cases) {
    SCOPED_TRACE(c.input);
    EchoHandler echo;
    const Outcome outcome = Serve(echo, c.input, std::size_t(1) << 20);
    EXPECT_TRUE(outcome.takenOver);
    EXPECT_TRUE(echo.tookOver);
    EXPECT_EQ(echo.pendingAtTakeOver, c.pending);
    // Nothing is answered for the request taken over.
    EXPECT_EQ(outcome.written, c.input.starts_with(kGet) ? Ok("GET /data x=1") : "");
  }
}

}  // namespace
}  // namespace tavro::webserver

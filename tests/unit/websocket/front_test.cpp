#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/poll.hpp"
#include "support/test_stream.hpp"
#include "unit/websocket/fakes.hpp"
#include "webserver/session.hpp"
#include "websocket/websocket.hpp"

namespace tavro::websocket {
namespace {

namespace test = boost::beast::test;
using ::testing::Contains;
using ::testing::HasSubstr;

using testing::kSessionDate;

const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string kAcceptance =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

std::string Upgrade(const std::string& headers, const std::string& startLine = "GET / HTTP/1.1") {
  return startLine + "\r\nHost: localhost\r\n" + headers + "\r\n";
}

// A frame as a page sends it: final, masked.
std::string PageFrame(int opcode, std::string_view payload) {
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  }
  return frame;
}

// A page on an in-memory connection to a front, served by the web server's
// session on a thread of its own, as a real connection is. `io` must
// outlive the front, which may keep the connection.
class Page {
 public:
  Page(boost::asio::io_context& io, Front& front, const std::string& request)
      : server_(io), client_(io) {
    server_.connect(client_);
    handler_ = [&front](const http::Request& r, http::Response& w) {
      front.ConnectionHandler(r, w);
    };
    serving_ = std::thread([this] {
      const bool takenOver = webserver::ServeRequests(
          server_, {.handler = handler_, .peer = "page", .date = testing::SessionDate},
          [this]() -> std::unique_ptr<http::Transport> {
            return std::make_unique<webserver::StreamTransport<test::stream>>(std::move(server_));
          });
      if (!takenOver) {
        server_.close();
      }
    });
    Send(request);
  }
  ~Page() {
    client_.close();
    serving_.join();
  }

  void Send(std::string_view bytes) { boost::asio::write(client_, boost::asio::buffer(bytes)); }

  // Exactly `size` bytes, or fewer when the connection ends first or the
  // read's deadline passes.
  std::string Read(std::size_t size) {
    return WithDeadline([&] {
      std::string out(size, '\0');
      boost::system::error_code ec;
      const std::size_t n = boost::asio::read(client_, boost::asio::buffer(out), ec);
      out.resize(n);
      return out;
    });
  }

  // Everything until the server ends the connection, or until the read's
  // deadline passes.
  std::string ReadToEnd() {
    return WithDeadline([&] {
      std::string out;
      boost::system::error_code ec;
      char chunk[512];
      while (!ec) {
        out.append(chunk, client_.read_some(boost::asio::buffer(chunk), ec));
      }
      return out;
    });
  }

  // The next frame from the server, unmasked: its first byte and its payload.
  std::pair<int, std::string> ReadFrame() {
    const std::string head = Read(2);
    if (head.size() < 2) {
      return {-1, ""};
    }
    std::size_t length = static_cast<unsigned char>(head[1]) & 0x7F;
    if (length == 126) {
      const std::string extended = Read(2);
      length = static_cast<std::size_t>(static_cast<unsigned char>(extended[0])) << 8 |
               static_cast<unsigned char>(extended[1]);
    }
    return {static_cast<unsigned char>(head[0]), Read(length)};
  }

 private:
  // Far beyond what an answer takes here, even on a loaded machine.
  static constexpr std::chrono::seconds kReadDeadline{10};

  // Runs `read` on the page's end. A server that has not answered by the
  // deadline has the page's end closed under the read, which then returns
  // what came and fails the test, instead of holding it until ctest's
  // time-out.
  template <typename Read>
  std::string WithDeadline(Read read) {
    std::atomic<bool> overdue{false};
    auto result = [&] {
      std::jthread watchdog([&](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        never.wait_for(lock, stop, kReadDeadline, [] { return false; });
        if (!stop.stop_requested()) {
          overdue = true;
          client_.close_remote();
        }
      });
      return read();
    }();  // the watchdog is stopped and joined here
    if (overdue) {
      ADD_FAILURE() << "the server sent nothing more within " << kReadDeadline.count() << " s";
    }
    return result;
  }

  test::stream server_;
  test::stream client_;
  http::RequestHandler handler_;
  std::thread serving_;
};

class FrontTest : public ::testing::Test {
 protected:
  FrontTest() { device_.readers = {std::vector<model::Reader>{{"reader", true}}}; }

  boost::asio::io_context io_;
  testing::LogCapture log_;
  fakes::Device device_;
  fakes::Clock clock_;
  const http::OriginRule origins_{"mis.local,localhost:8080"};
  // The push runs on the fake clock; a write's limit of seconds on the real
  // one, which no write here comes near.
  Front front_{device_, origins_, clock_.Time(), os::RealSteadyTime()};
};

std::string Refusal(unsigned status, const std::string& reason) {
  const std::string body = reason + "\nCould not open websocket connection\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nSec-Websocket-Version: 13\r\n"
         "X-Content-Type-Options: nosniff\r\nDate: " +
         std::string(kSessionDate) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST_F(FrontTest, OnlyTheHandshakeChecksDecideARefusal) {
  const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\n";
  const std::string version = "Sec-WebSocket-Version: 13\r\n";
  const std::string key = "Sec-WebSocket-Key: " + kKey + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"Plain", Upgrade(upgrade + version + key), kAcceptance},
      // Tokens are looked for over every line of a header.
      {"ConnectionOverTwoLines",
       Upgrade("Connection: keep-alive\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + version +
               key),
       kAcceptance},
      {"UpgradeOverTwoLines",
       Upgrade("Connection: Upgrade\r\nUpgrade: h2c\r\nUpgrade: websocket\r\n" + version + key),
       kAcceptance},
      {"VersionInAList", Upgrade(upgrade + "Sec-WebSocket-Version: 8, 13\r\n" + key), kAcceptance},
      {"VersionOverTwoLines",
       Upgrade(upgrade + "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Version: 13\r\n" + key),
       kAcceptance},
      {"Http10", Upgrade(upgrade + version + key, "GET /x HTTP/1.0"), kAcceptance},
      {"ALongKey",
       Upgrade(upgrade + version +
               "Sec-WebSocket-Key: an over-long key of forty-two characters!!\r\n"),
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: KTXTfGT/3O//FWiQdJF/Zu1S3oI=\r\n\r\n"},
      {"AnAllowedOrigin", Upgrade(upgrade + version + key + "Origin: http://localhost:8080\r\n"),
       kAcceptance},
      {"NoUpgradeToken",
       Upgrade("Connection: keep-alive\r\nUpgrade: websocket\r\n" + version + key),
       Refusal(400, "Bad Request")},
      {"NotGet", Upgrade(upgrade + version + key + "Content-Length: 0\r\n", "POST / HTTP/1.1"),
       Refusal(405, "Method Not Allowed")},
      {"AnotherVersion", Upgrade(upgrade + "Sec-WebSocket-Version: 8\r\n" + key),
       Refusal(400, "Bad Request")},
      {"AnotherOrigin", Upgrade(upgrade + version + key + "Origin: http://localhost:8081\r\n"),
       Refusal(403, "Forbidden")},
      {"NoKey", Upgrade(upgrade + version), Refusal(400, "Bad Request")},
      {"AnEmptyKey", Upgrade(upgrade + version + "Sec-WebSocket-Key: \r\n"),
       Refusal(400, "Bad Request")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page page(io_, front_, c.request);
    EXPECT_EQ(page.Read(c.answer.size()), c.answer);
  }
}

TEST_F(FrontTest, APageThatSpeaksBeforeItIsAnsweredIsClosedUnanswered) {
  Page page(io_, front_,
            Upgrade("Connection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                    kKey + "\r\n") +
                PageFrame(1, R"({"type":"readers"})"));
  EXPECT_EQ(page.ReadToEnd(), "");
}

TEST_F(FrontTest, ControlFramesAreAnsweredWhileTheAnnouncementIsAwaited) {
  struct Case {
    std::string name;
    std::string frame;
    std::string answer;  // the whole frame
    bool ends;
  };
  const Case cases[] = {
      {"PingGetsItsPayloadBack", PageFrame(9, "are you there"),
       std::string("\x8a\x0d", 2) + "are you there", false},
      {"CloseWithACode", PageFrame(8, std::string("\x03\xe9", 2) + "going away"),
       std::string("\x88\x02\x03\xe9", 4), true},
      {"CloseWithoutACode", PageFrame(8, ""), std::string("\x88\x00", 2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page page(io_, front_,
              Upgrade("Connection: Upgrade\r\nUpgrade: websocket\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                      kKey + "\r\n"));
    ASSERT_EQ(page.Read(kAcceptance.size()), kAcceptance);
    page.Send(c.frame);
    EXPECT_EQ(page.Read(c.answer.size()), c.answer);
    if (c.ends) {
      EXPECT_EQ(page.ReadToEnd(), "");
    }
  }
}

TEST_F(FrontTest, AnAnnouncedPageGetsTheReadersThenEachChange) {
  Page page(io_, front_,
            Upgrade("Connection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                    kKey + "\r\n"));
  ASSERT_EQ(page.Read(kAcceptance.size()), kAcceptance);
  page.Send(PageFrame(1, R"({"type":"hello"})"));
  // Binary is read alike, keys in any case, and what follows the value is ignored.
  page.Send(PageFrame(2, R"({"TYPE":"readers"} and whatever follows)"));
  const auto readers = page.ReadFrame();
  EXPECT_EQ(readers.first, 0x81);
  EXPECT_EQ(readers.second, R"({"type":"readers","data":[{"name":"reader","card":true}]})"
                            "\n");
  EXPECT_EQ(clock_.Elapsed(), std::chrono::seconds(0));  // asked at once
  EXPECT_THAT(log_.Messages(), Contains("Received incorrect input message: Type - hello"));

  // Subscribed once the list went out; the push sends it the record.
  // The page is subscribed just after the list went out, on the server's thread.
  ASSERT_TRUE(testing::PollUntil([&] { return front_.push().Subscribers() != 0; },
                                 std::chrono::seconds(10), std::chrono::milliseconds(1)));
  ASSERT_EQ(front_.push().Subscribers(), 1u);
  device_.data =
      model::Policy{.Name = "Анна", .Surname = "Петрова", .Type = "OMS20", .Number = "1"};
  front_.push().sendMessageIfNecessary();
  const auto data = page.ReadFrame();
  EXPECT_EQ(data.first, 0x81);
  EXPECT_THAT(data.second, HasSubstr(R"("name":"Анна","surname":"Петрова")"));
}

}  // namespace
}  // namespace tavro::websocket

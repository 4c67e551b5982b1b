#include "http/message.hpp"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavro::http {
namespace {

using ::testing::ElementsAre;

TEST(ResponseTest, WritesHeadersSortedThenDateLengthAndConnection) {
  Response r;
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.SetHeader("Content-Type", "application/json");
  r.SetHeader("Access-Control-Allow-Origin", "*");
  r.SetHeader("content-type", "text/plain");  // replaces, whatever the case
  r.Write("body");
  const std::string head =
      "Access-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: D\r\n";
  struct Case {
    Response::Framing framing;
    std::string wire;
  };
  const Case cases[] = {
      {{.version = 11}, "HTTP/1.1 200 OK\r\n" + head + "Content-Length: 4\r\n\r\nbody"},
      {{.version = 11, .head = true}, "HTTP/1.1 200 OK\r\n" + head + "Content-Length: 4\r\n\r\n"},
      {{.version = 11, .close = true},
       "HTTP/1.1 200 OK\r\n" + head + "Content-Length: 4\r\nConnection: close\r\n\r\nbody"},
      {{.version = 10, .close = true},
       "HTTP/1.0 200 OK\r\n" + head + "Content-Length: 4\r\n\r\nbody"},
      {{.version = 10, .keepAlive10 = true},
       "HTTP/1.0 200 OK\r\n" + head + "Content-Length: 4\r\nConnection: keep-alive\r\n\r\nbody"},
  };
  for (const Case& c : cases) {
    std::string out;
    r.Serialize(c.framing, "D", out);
    EXPECT_EQ(out, c.wire);
  }
  Response empty;
  empty.SetStatus(404);
  std::string out;
  empty.Serialize({.version = 11, .head = true}, "D", out);
  EXPECT_EQ(out, "HTTP/1.1 404 Not Found\r\nDate: D\r\n\r\n");  // HEAD without a body: no length
}

TEST(ResponseTest, PlainTextErrorKeepsEarlierHeadersAndEndsWithALineFeed) {
  Response r;
  r.SetHeader("Access-Control-Allow-Origin", "*");
  r.SetHeader("Content-Type", "application/json; charset=utf8");
  Error(r, "no card", 500);
  EXPECT_EQ(r.Status(), 500u);
  EXPECT_EQ(*r.FindHeader("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(*r.FindHeader("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*r.FindHeader("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Body(), "no card\n");
  Response blank;
  Error(blank, "", 404);
  EXPECT_EQ(blank.Body(), "\n");
}

TEST(HttpDateTest, IsAnImfFixdate) {
  EXPECT_TRUE(std::regex_match(
      std::string(HttpDate()),
      std::regex(
          R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")));
}

}  // namespace
}  // namespace tavro::http

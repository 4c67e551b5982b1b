#include "webserver/http.hpp"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "webserver/app.hpp"
#include "webserver/server.hpp"

namespace tavro::webserver {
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

TEST(HostCheckTest, OnlyLoopbackNamesWithAnOptionalPort) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"localhost:5000", true},
      {"127.0.0.1", true},
      {"127.0.0.1:1", true},
      {"[::1]", true},
      {"[::1]:5000", true},
      {"", false},
      {"localhost:", false},
      {"localhost:x", false},
      {"localhost:50:00", false},
      {"localhost.example", false},
      {"127.0.0.2", false},
      {"127.1", false},
      {"::1", false},
      {"[::1", false},
      {"[::2]", false},
      {"evil.example:5000", false},
      {" localhost", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
  }
}

TEST(AllowedHostsTest, SplitAtEveryCommaWithPiecesAsTheyStand) {
  EXPECT_THAT(SplitAllowedHosts("*"), ElementsAre("*"));
  EXPECT_THAT(SplitAllowedHosts("a, b"), ElementsAre("a", " b"));
  EXPECT_THAT(SplitAllowedHosts(",a,,b,"), ElementsAre("", "a", "", "b", ""));
  EXPECT_THAT(SplitAllowedHosts(" "), ElementsAre(" "));
}

TEST(ListenPlanTest, NamesTheAddressesToListenOn) {
  const auto local = PlanListen("localhost");
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(local->loopbackOnly);
  ASSERT_EQ(local->addresses.size(), 2u);
  EXPECT_EQ(local->addresses[0].ip.to_string(), "127.0.0.1");
  EXPECT_FALSE(local->addresses[0].optional);
  EXPECT_EQ(local->addresses[1].ip.to_string(), "::1");
  EXPECT_TRUE(local->addresses[1].optional);

  for (const std::string all : {"0.0.0.0", "::", "[::]"}) {
    const auto plan = PlanListen(all);
    ASSERT_TRUE(plan.has_value()) << all;
    EXPECT_FALSE(plan->loopbackOnly);
    ASSERT_EQ(plan->addresses.size(), 1u);
    EXPECT_TRUE(plan->addresses[0].dualStack);
  }
  struct Case {
    std::string address;
    bool loopbackOnly;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"::1", true}, Case{"[::1]", true},
                        Case{"192.0.2.7", false}, Case{"fd00::2", false}}) {
    const auto plan = PlanListen(c.address);
    ASSERT_TRUE(plan.has_value()) << c.address;
    EXPECT_EQ(plan->loopbackOnly, c.loopbackOnly) << c.address;
    ASSERT_EQ(plan->addresses.size(), 1u);
  }
  EXPECT_FALSE(PlanListen("mis.local").has_value());
  EXPECT_FALSE(PlanListen("127.0.0.1:5000").has_value());
}

}  // namespace
}  // namespace tavro::webserver

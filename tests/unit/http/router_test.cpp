#include "http/router.hpp"

#include <gtest/gtest.h>

namespace tavro::http {
namespace {

TEST(RouterTest, CleanPathResolvesLikeThePathsPagesAlreadyUse) {
  struct Case {
    std::string path;
    std::string clean;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/data", "/data"},
      {"//data", "/data"},
      {"/data//", "/data/"},
      {"///a///b///", "/a/b/"},
      {"/./data", "/data"},
      {"/data/.", "/data"},
      {"/data/./", "/data/"},
      {"/x/../data", "/data"},
      {"/../data", "/data"},
      {"/../../", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/..", "/"},
      {"/..", "/"},
      {"/...", "/..."},  // not a dot element
      {"/.hidden/..x", "/.hidden/..x"},
      {"/a/./b/../c/", "/a/c/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
  }
}

TEST(RouterTest, TargetsAreDecodedAndMalformedOnesRefused) {
  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> path;  // nullopt: malformed
    std::string query;
  };
  const Case cases[] = {
      {"GET", "/data", "/data", ""},        {"GET", "/data?x=1&y=%20", "/data", "x=1&y=%20"},
      {"GET", "/d%61ta", "/data", ""},      {"GET", "/a%2Fb", "/a/b", ""},
      {"GET", "/a%20b?", "/a b", ""},       {"GET", "http://localhost:5000/data?q", "/data", "q"},
      {"GET", "https://localhost", "", ""}, {"GET", "/bad%zz", std::nullopt, ""},
      {"GET", "/bad%2", std::nullopt, ""},  {"GET", "/bad%", std::nullopt, ""},
      {"GET", "data", std::nullopt, ""},    {"GET", "1http://x/y", std::nullopt, ""},
      {"CONNECT", "localhost:443", "", ""}, {"CONNECT", "/data", "/data", ""},
  };
  for (const Case& c : cases) {
    const auto target = ParseTarget(c.method, c.target);
    ASSERT_EQ(target.has_value(), c.path.has_value()) << c.target;
    if (target) {
      EXPECT_EQ(target->path, *c.path) << c.target;
      EXPECT_EQ(target->rawQuery, c.query) << c.target;
      EXPECT_FALSE(target->asterisk);
    }
  }
  EXPECT_TRUE(ParseTarget("OPTIONS", "*")->asterisk);
}

TEST(RouterTest, RoutesExactPatternsAndRedirectsUncleanPaths) {
  struct Case {
    bool webSocket;
    std::string method;
    std::string target;
    Route route;
    std::string location;
  };
  const Case cases[] = {
      {false, "GET", "/data", Route::Data, ""},
      {false, "POST", "/data?x", Route::Data, ""},
      {false, "GET", "/readers", Route::Readers, ""},
      {false, "GET", "/data/", Route::NotFound, ""},
      {false, "GET", "/readers/x", Route::NotFound, ""},
      {false, "GET", "/", Route::NotFound, ""},
      {false, "GET", "/Data", Route::NotFound, ""},
      {false, "GET", "//data", Route::Redirect, "/data"},
      {false, "GET", "/x/../data?a=1", Route::Redirect, "/data?a=1"},
      {false, "GET", "/x/../data?", Route::Redirect, "/data"},  // an empty query is dropped
      {false, "GET", "/a%20b/../c%3Fd/", Route::Redirect, "/c%3Fd/"},
      {false, "GET", "/%C3%A9t%C3%A9//", Route::Redirect, "/%C3%A9t%C3%A9/"},
      {false, "GET", "http://localhost", Route::Redirect, "/"},
      // CONNECT is never cleaned.
      {false, "CONNECT", "//data", Route::NotFound, ""},
      {false, "CONNECT", "localhost:443", Route::NotFound, ""},
      {true, "GET", "/", Route::WebSocket, ""},
      {true, "GET", "/data", Route::WebSocket, ""},
      {true, "GET", "/any/path/", Route::WebSocket, ""},
      {true, "GET", "/a/../b", Route::Redirect, "/b"},
      {true, "CONNECT", "localhost:443", Route::NotFound, ""},
  };
  for (const Case& c : cases) {
    const auto target = ParseTarget(c.method, c.target);
    ASSERT_TRUE(target.has_value()) << c.target;
    const RouteMatch match = FindRoute(c.webSocket, c.method, *target);
    EXPECT_EQ(match.route, c.route) << c.method << " " << c.target;
    EXPECT_EQ(match.location, c.location) << c.method << " " << c.target;
  }
}

TEST(RouterTest, EscapePathKeepsWhatPathsMayHold) {
  EXPECT_EQ(EscapePath("/a-b_c.d~e/$&+,:;=@"), "/a-b_c.d~e/$&+,:;=@");
  EXPECT_EQ(EscapePath("/a b?c#d%e\"<>\x7f"), "/a%20b%3Fc%23d%25e%22%3C%3E%7F");
  EXPECT_EQ(EscapePath("/é"), "/%C3%A9");
}

TEST(RouterTest, RedirectBodyOnlyForGet) {
  Response get;
  Redirect(get, "GET", "/data?a=1&b=<'\">");
  EXPECT_EQ(get.Status(), 301u);
  EXPECT_EQ(*get.FindHeader("Location"), "/data?a=1&b=<'\">");
  EXPECT_EQ(*get.FindHeader("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.Body(),
            "<a href=\"/data?a=1&amp;b=&lt;&#39;&#34;&gt;\">Moved Permanently</a>.\n\n");

  Response head;
  Redirect(head, "HEAD", "/data?é");
  EXPECT_EQ(*head.FindHeader("Location"), "/data?%C3%A9");  // non-ASCII is escaped
  EXPECT_NE(head.FindHeader("Content-Type"), nullptr);
  EXPECT_EQ(head.Body(), "");

  Response post;
  Redirect(post, "POST", "/data");
  EXPECT_EQ(post.FindHeader("Content-Type"), nullptr);
  EXPECT_EQ(post.Body(), "");
}

}  // namespace
}  // namespace tavro::http

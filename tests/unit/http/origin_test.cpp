#include "http/origin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavro::http {
namespace {

using ::testing::ElementsAre;

TEST(AllowedHostsTest, SplitAtEveryCommaWithPiecesAsTheyStand) {
  EXPECT_THAT(SplitAllowedHosts("*"), ElementsAre("*"));
  EXPECT_THAT(SplitAllowedHosts("a, b"), ElementsAre("a", " b"));
  EXPECT_THAT(SplitAllowedHosts(",a,,b,"), ElementsAre("", "a", "", "b", ""));
  EXPECT_THAT(SplitAllowedHosts(" "), ElementsAre(" "));
}

TEST(OriginTest, AdmitsOnlyListedHostsAsTheOriginShowsThem) {
  struct Case {
    std::vector<std::string> allowed;
    std::optional<std::string> origin;
    bool admitted;
  };
  const std::vector<std::string> mis = {"mis.local", "localhost:8080", "[::1]:3000"};
  const Case cases[] = {
      // A lone "*" admits everything, even what does not parse.
      {{"*"}, "http://anything.example", true},
      {{"*"}, "::not a url::", true},
      {{"*"}, std::nullopt, true},
      // "*" among others is an ordinary entry.
      {{"*", "mis.local"}, "http://other.example", false},
      {{"*", "mis.local"}, "http://mis.local", true},
      // No Origin: admitted.
      {mis, std::nullopt, true},
      // Host and port compared byte for byte; the scheme plays no part.
      {mis, "http://mis.local", true},
      {mis, "https://mis.local", true},
      {mis, "http://user@mis.local/path?q", true},
      {mis, "http://mis.local:80", false},
      {mis, "http://localhost:8080", true},
      {mis, "http://localhost", false},
      {mis, "http://localhost:8081", false},
      {mis, "http://MIS.local", false},
      {mis, "http://[::1]:3000", true},
      {{" mis.local"}, "http://mis.local", false},
      {{"MIS.LOCAL"}, "http://mis.local", false},
      // No host: only an empty entry matches.
      {mis, "null", false},
      {mis, "", false},
      {{"mis.local", ""}, "null", true},
      {{""}, "", true},
      // Unparseable.
      {mis, "http://mis.local:port", false},
      {mis, "http://bad host", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OriginRule(c.allowed).Allows(c.origin), c.admitted)
        << (c.origin ? *c.origin : "(no Origin)") << " against " << c.allowed.size()
        << " entries starting " << c.allowed.front();
  }
}

}  // namespace
}  // namespace tavro::http

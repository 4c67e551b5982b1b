#include <gtest/gtest.h>

#include "webserver/app.hpp"
#include "webserver/listener.hpp"

namespace tavro::webserver {
namespace {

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

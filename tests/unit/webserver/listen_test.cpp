#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <gtest/gtest.h>

#include "webserver/app.hpp"
#include "webserver/listener.hpp"

namespace tavro::webserver {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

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

// The listening socket of this process bound to `ip`, and its port.
std::pair<int, std::uint16_t> ListeningSocket(const char* ip) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
        address.sin_family == AF_INET && address.sin_addr.s_addr == ::inet_addr(ip)) {
      return {fd, ntohs(address.sin_port)};
    }
  }
  return {-1, 0};
}

// TryBind tells what Listen would find, and leaves the port as it was.
TEST(ListenerTest, TryBindFindsWhatListenWouldAndHoldsNothing) {
  const auto io = std::make_shared<asio::io_context>();
  ListenPlan plan;
  plan.addresses = {{asio::ip::make_address("127.0.0.1")}};
  Listener holder(io, os::RealSteadyTime());
  ASSERT_TRUE(holder.Listen(plan, 0));
  const std::uint16_t held = holder.Port();

  const auto taken = TryBind(plan, held);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().inUse);
  EXPECT_EQ(Describe(taken.error().endpoint), "127.0.0.1:" + std::to_string(held));
  const auto listen = Listener(io, os::RealSteadyTime()).Listen(plan, held);
  ASSERT_FALSE(listen.has_value());
  EXPECT_EQ(taken.error().error, listen.error());

  // A free port: free again after the probe, for Listen and for another probe.
  ListenPlan other;
  other.addresses = {{asio::ip::make_address("127.0.0.2")}};
  EXPECT_TRUE(TryBind(other, held).has_value());
  EXPECT_TRUE(TryBind(other, held).has_value());
  EXPECT_TRUE(Listener(io, os::RealSteadyTime()).Listen(other, held).has_value());

  const auto invalid = TryBind(plan, 70000);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_FALSE(invalid.error().inUse);
  EXPECT_EQ(invalid.error().error.message, "listen tcp: address 70000: invalid port");
}

// The per-session port search over a fake prober: which ports it tries,
// which it takes, and what ends it.
TEST(TakeFirstFreeTest, TakesTheFirstFreePortOfTheRange) {
  struct Case {
    const char* what;
    std::int32_t first;
    std::int32_t count;
    std::vector<std::int32_t> inUse;
    std::int32_t broken;  // a port that fails otherwise (0: none)
    std::optional<std::int32_t> taken;
    std::vector<std::int32_t> tried;
    std::string error;
  };
  const Case cases[] = {
      {"the first is free", 5000, 32, {}, 0, 5000, {5000}, ""},
      {"two sessions before us", 5000, 32, {5000, 5001}, 0, 5002, {5000, 5001, 5002}, ""},
      {"a gap left by a session that ended", 5000, 32, {5000, 5002}, 0, 5001, {5000, 5001}, ""},
      {"every port held",
       5000,
       3,
       {5000, 5001, 5002},
       0,
       std::nullopt,
       {5000, 5001, 5002},
       "listen tcp: every port of 5000-5002 is in use (per-session mode: more sessions than "
       "\"session_ports\")"},
      {"a range of one",
       5000,
       1,
       {5000},
       0,
       std::nullopt,
       {5000},
       "listen tcp: every port of 5000-5000 is in use (per-session mode: more sessions than "
       "\"session_ports\")"},
      {"another failure ends the search",
       5000,
       32,
       {5000},
       5001,
       std::nullopt,
       {5000, 5001},
       "listen tcp 127.0.0.1:5001: bind: Permission denied"},
      {"the range stops at 65535", 65534, 32, {65534}, 0, 65535, {65534, 65535}, ""},
      {"nothing past 65535",
       65535,
       32,
       {65535},
       0,
       std::nullopt,
       {65535},
       "listen tcp: every port of 65535-65535 is in use (per-session mode: more sessions than "
       "\"session_ports\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::int32_t> tried;
    const auto taken =
        TakeFirstFree(c.first, c.count, [&](std::int32_t port) -> std::expected<void, BindFailure> {
          tried.push_back(port);
          if (port == c.broken) {
            return std::unexpected(BindFailure{
                {"listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Permission denied"},
                false,
                {}});
          }
          if (std::find(c.inUse.begin(), c.inUse.end(), port) != c.inUse.end()) {
            return std::unexpected(BindFailure{{"in use"}, true, {}});
          }
          return {};
        });
    EXPECT_EQ(tried, c.tried);
    if (c.taken) {
      ASSERT_TRUE(taken.has_value()) << taken.error().message;
      EXPECT_EQ(*taken, *c.taken);
    } else {
      ASSERT_FALSE(taken.has_value());
      EXPECT_EQ(taken.error().message, c.error);
    }
  }
}

// Take on a port in use says so and keeps nothing bound, so the next port
// of a plan of several addresses can be taken by the same listener.
TEST(ListenerTest, TakeTellsAPortInUseAndKeepsNothing) {
  const auto io = std::make_shared<asio::io_context>();
  ListenPlan one;
  one.addresses = {{asio::ip::make_address("127.0.0.1")}};
  Listener holder(io, os::RealSteadyTime());
  ASSERT_TRUE(holder.Listen(one, 0));
  const std::uint16_t held = holder.Port();

  // 127.0.0.2 is bound first and must be let go when 127.0.0.1 fails.
  ListenPlan two;
  two.addresses = {{asio::ip::make_address("127.0.0.2")}, {asio::ip::make_address("127.0.0.1")}};
  Listener taker(io, os::RealSteadyTime());
  const auto inUse = taker.Take(two, held);
  ASSERT_FALSE(inUse.has_value());
  EXPECT_TRUE(inUse.error().inUse);
  EXPECT_EQ(taker.Port(), 0);
  ListenPlan second;
  second.addresses = {{asio::ip::make_address("127.0.0.2")}};
  EXPECT_TRUE(TryBind(second, held).has_value()) << "127.0.0.2 stayed bound";

  const auto taken =
      TakeFirstFree(held, 2, [&](std::int32_t port) { return taker.Take(two, port); });
  if (held == 65535) {
    EXPECT_FALSE(taken.has_value());
    return;
  }
  // The next port may be someone else's on a busy machine; then nothing is taken.
  if (taken) {
    EXPECT_EQ(*taken, held + 1);
    EXPECT_EQ(taker.Port(), held + 1);
  } else {
    EXPECT_EQ(taker.Port(), 0);
  }
}

// The accept loops own what they call: when one fails and Serve returns,
// another goes on accepting and handing connections over after the
// listener and the caller's callback are gone (the process ends soon after,
// but a connection may come in the meantime).
TEST(ListenerTest, LoopsOutliveServeAndTheListener) {
  struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
  };
  const auto calls = std::make_shared<Calls>();
  const auto io = std::make_shared<asio::io_context>();
  auto listener = std::make_unique<Listener>(io, os::RealSteadyTime());
  ListenPlan plan;
  plan.addresses = {{asio::ip::make_address("127.0.0.1")}, {asio::ip::make_address("127.0.0.2")}};
  ASSERT_TRUE(listener->Listen(plan, 0));
  const auto [first, firstPort] = ListeningSocket("127.0.0.1");
  const auto [second, secondPort] = ListeningSocket("127.0.0.2");
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);

  auto served = std::async(std::launch::async, [&listener, calls] {
    return listener->Serve([calls](asio::ip::tcp::socket) {
      std::lock_guard lock(calls->mutex);
      ++calls->count;
      calls->changed.notify_all();
    });
  });
  // The second loop fails (a listening socket shut down gives EINVAL).
  ::shutdown(second, SHUT_RDWR);
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(served.get());
  listener.reset();

  asio::io_context client;
  asio::ip::tcp::socket socket(client);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), firstPort}, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::unique_lock lock(calls->mutex);
  EXPECT_TRUE(calls->changed.wait_for(lock, 10s, [&] { return calls->count == 1; }));
}

}  // namespace
}  // namespace tavro::webserver

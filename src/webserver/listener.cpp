#include "webserver/listener.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/string.hpp>

#include "log/log.hpp"
#include "os/thread.hpp"
#include "webserver/platform.hpp"

namespace tavro::webserver {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Accepts until a failure that does not pass.
model::Status AcceptLoop(tcp::acceptor& acceptor, asio::io_context& io,
                         const Listener::Accepted& accepted, const os::SteadyTime& time) {
  std::chrono::milliseconds delay{0};
  while (true) {
    tcp::socket socket(io);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) {
      if (!platform::IsTemporaryAcceptError(ec)) {
        const std::string reason = ec.message();
        return model::Fail("accept tcp " + Describe(acceptor.local_endpoint(ec)) + ": " + reason);
      }
      delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
      log::Printf("http: Accept error: {}; retrying in {}ms", ec.message(), delay.count());
      time.sleep(std::stop_token(), delay);
      continue;
    }
    delay = 0ms;
    accepted(std::move(socket));
  }
}

// A socket opened and bound for one address of a plan, with the options a
// listening socket needs set first. No acceptor when it failed, or for an
// optional address this machine lacks.
struct Bound {
  std::shared_ptr<tcp::acceptor> acceptor;
  tcp::endpoint endpoint;
  boost::system::error_code ec;
};

Bound bindAddress(asio::io_context& io, const ListenPlan::Address& address, std::uint16_t port) {
  Bound bound{std::make_shared<tcp::acceptor>(io), tcp::endpoint(address.ip, port), {}};
  boost::system::error_code& ec = bound.ec;
  bound.acceptor->open(bound.endpoint.protocol(), ec);
  if (ec && address.dualStack && platform::IsIpv6Unavailable(ec)) {
    // No IPv6 here: every interface means every IPv4 interface.
    bound.endpoint = tcp::endpoint(tcp::v4(), port);
    bound.acceptor->open(bound.endpoint.protocol(), ec);
  }
  if (!ec && bound.endpoint.address().is_v6()) {
    bound.acceptor->set_option(asio::ip::v6_only(!address.dualStack), ec);
  }
  if (!ec) {
    platform::PrepareListener(*bound.acceptor, ec);
  }
  if (!ec) {
    bound.acceptor->bind(bound.endpoint, ec);
  }
  if (ec) {
    bound.acceptor.reset();
    if (address.optional && platform::IsIpv6Unavailable(ec)) {
      ec.clear();
    }
  }
  return bound;
}

std::string bindError(const Bound& bound) {
  return "listen tcp " + Describe(bound.endpoint) + ": bind: " + bound.ec.message();
}

}  // namespace

std::string Describe(const tcp::endpoint& endpoint) {
  const auto ip = endpoint.address();
  const std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

model::Result<ListenPlan> PlanListen(std::string_view listenAddress) {
  ListenPlan plan;
  if (listenAddress.empty() || boost::beast::iequals(listenAddress, "localhost")) {
    plan.addresses.push_back({asio::ip::make_address("127.0.0.1")});
    plan.addresses.push_back({asio::ip::make_address("::1"), /*optional=*/true});
    plan.loopbackOnly = true;
    return plan;
  }
  if (listenAddress == "0.0.0.0" || listenAddress == "::" || listenAddress == "[::]") {
    plan.addresses.push_back({asio::ip::make_address("::"), false, /*dualStack=*/true});
    return plan;
  }
  std::string_view literal = listenAddress;
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(std::string(literal), ec);
  if (ec) {
    return model::Fail("listen tcp: \"" + std::string(listenAddress) +
                       "\" is not an IP address (use localhost, 0.0.0.0, :: or one address)");
  }
  plan.addresses.push_back({ip});
  plan.loopbackOnly = ip.is_loopback();
  return plan;
}

std::expected<void, BindFailure> TryBind(const ListenPlan& plan, std::int32_t port) {
  if (port < 0 || port > 65535) {
    return std::unexpected(
        BindFailure{{"listen tcp: address " + std::to_string(port) + ": invalid port"}, false, {}});
  }
  asio::io_context io;
  // All held at once, as Listen holds them: ::1 may be taken while 127.0.0.1 is free.
  std::vector<std::shared_ptr<tcp::acceptor>> held;
  for (const ListenPlan::Address& address : plan.addresses) {
    Bound bound = bindAddress(io, address, static_cast<std::uint16_t>(port));
    if (bound.ec) {
      return std::unexpected(
          BindFailure{{bindError(bound)}, bound.ec == asio::error::address_in_use, bound.endpoint});
    }
    held.push_back(std::move(bound.acceptor));
  }
  return {};
}

model::Result<std::int32_t> TakeFirstFree(std::int32_t first, std::int32_t count,
                                          const PortTaker& take) {
  const std::int64_t end = std::min<std::int64_t>(std::int64_t{first} + count, 65536);
  for (std::int64_t port = first; port < end; ++port) {
    auto taken = take(static_cast<std::int32_t>(port));
    if (taken) {
      return static_cast<std::int32_t>(port);
    }
    if (!taken.error().inUse) {
      return std::unexpected(std::move(taken.error().error));
    }
  }
  return model::Fail("listen tcp: every port of " + std::to_string(first) + "-" +
                     std::to_string(end - 1) +
                     " is in use (per-session mode: more sessions than \"session_ports\")");
}

model::Status Listener::Listen(const ListenPlan& plan, std::int32_t port) {
  auto taken = Take(plan, port);
  if (!taken) {
    return std::unexpected(std::move(taken.error().error));
  }
  return {};
}

std::expected<void, BindFailure> Listener::Take(const ListenPlan& plan, std::int32_t port) {
  if (port < 0 || port > 65535) {
    return std::unexpected(
        BindFailure{{"listen tcp: address " + std::to_string(port) + ": invalid port"}, false, {}});
  }
  acceptors_.clear();
  for (const ListenPlan::Address& address : plan.addresses) {
    Bound bound = bindAddress(*io_, address, static_cast<std::uint16_t>(port));
    if (bound.ec) {
      acceptors_.clear();
      return std::unexpected(
          BindFailure{{bindError(bound)}, platform::IsPortTaken(bound.ec), bound.endpoint});
    }
    if (bound.acceptor) {
      acceptors_.push_back(std::move(bound.acceptor));
    }
  }
  // Every address is bound before any listens, so a client that finds one
  // address answering finds them all.
  for (const auto& acceptor : acceptors_) {
    boost::system::error_code ec;
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      const bool inUse = platform::IsPortTaken(ec);
      const std::string reason = ec.message();
      const auto endpoint = acceptor->local_endpoint(ec);
      acceptors_.clear();
      return std::unexpected(
          BindFailure{{"listen tcp " + Describe(endpoint) + ": " + reason}, inUse, endpoint});
    }
  }
  return {};
}

std::uint16_t Listener::Port() const {
  boost::system::error_code ec;
  return acceptors_.empty() ? 0 : acceptors_.front()->local_endpoint(ec).port();
}

model::Status Listener::Serve(Accepted accepted) {
  if (acceptors_.empty()) {
    return model::Fail("listen tcp: no address to listen on");
  }
  if (acceptors_.size() == 1) {
    return AcceptLoop(*acceptors_.front(), *io_, accepted, time_);
  }
  // Every loop reports its end here; the first report is the server's.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<model::Error> failure;
  };
  // Shared with the loops, which outlive this call only when the process ends.
  auto outcome = std::make_shared<Outcome>();
  const auto report = [outcome](model::Error error) {
    std::lock_guard lock(outcome->mutex);
    if (!outcome->failure) {
      outcome->failure = std::move(error);
      outcome->ended.notify_all();
    }
  };
  const auto shared = std::make_shared<const Accepted>(std::move(accepted));
  for (const auto& acceptor : acceptors_) {
    auto started = os::StartThread(
        [io = io_, acceptor, shared, report, time = time_] {
          report(AcceptLoop(*acceptor, *io, *shared, time).error());
        },
        os::kSmallThreadStack);
    if (!started) {
      report(started.error());
      break;
    }
  }
  std::unique_lock lock(outcome->mutex);
  outcome->ended.wait(lock, [&] { return outcome->failure.has_value(); });
  return std::unexpected(*outcome->failure);
}

}  // namespace tavro::webserver

#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "model/error.hpp"
#include "os/steady_time.hpp"

// The listening sockets of the server and their accept loops.
namespace tavro::webserver {

// The addresses to listen on for a "listen_address" setting: "localhost" (or
// empty) gives 127.0.0.1 and ::1, "0.0.0.0" or "::" every interface, anything
// else must be one IP address.
struct ListenPlan {
  struct Address {
    boost::asio::ip::address ip;
    bool optional = false;   // ::1 on a machine without IPv6 is skipped
    bool dualStack = false;  // "::" also takes IPv4
  };
  std::vector<Address> addresses;
  bool loopbackOnly = false;
};
model::Result<ListenPlan> PlanListen(std::string_view listenAddress);

// Why the port of a plan cannot be taken: Listen's error, whether the port
// is in use, and the endpoint that failed (unset for an invalid port).
struct BindFailure {
  model::Error error;
  bool inUse = false;
  boost::asio::ip::tcp::endpoint endpoint;
};

// Binds every address of `plan` at `port` as Listen does, with the same
// options, and closes them at once without listening: whether Listen would
// get the port now.
std::expected<void, BindFailure> TryBind(const ListenPlan& plan, std::int32_t port);

// Takes a port for `take`, which listens on one port or says why not.
using PortTaker = std::function<std::expected<void, BindFailure>(std::int32_t port)>;

// The first port of [first, first + count) that `take` gets, trying them in
// turn while they are in use (ports past 65535 are not tried). Another
// failure ends the search with its error; none free is an error naming the
// range.
model::Result<std::int32_t> TakeFirstFree(std::int32_t first, std::int32_t count,
                                          const PortTaker& take);

// "host:port" of an endpoint, the IPv6 host in brackets.
std::string Describe(const boost::asio::ip::tcp::endpoint& endpoint);

class Listener {
 public:
  using Accepted = std::function<void(boost::asio::ip::tcp::socket)>;

  // `io` is shared with the accept loops and the sockets they accept; the
  // loops pause on `time` before retrying a failed accept.
  Listener(std::shared_ptr<boost::asio::io_context> io, os::SteadyTime time)
      : io_(std::move(io)), time_(std::move(time)) {}

  // Opens a listening socket for each address of the plan. Ports above
  // 65535 and ports in use fail.
  model::Status Listen(const ListenPlan& plan, std::int32_t port);

  // Listen, telling a port in use apart from other failures; on failure
  // nothing stays bound, so the next port can be tried.
  std::expected<void, BindFailure> Take(const ListenPlan& plan, std::int32_t port);

  // The port actually listened on.
  std::uint16_t Port() const;

  // Accepts on every socket, each on a thread of its own, and hands each
  // connection to `accepted` on the accepting thread. Passing failures are
  // retried after a pause; returns the first failure that is not. Loops on
  // other sockets may still run then: they own what they use (their socket,
  // the io_context and `accepted`), so the listener may go; the caller
  // ends the process.
  model::Status Serve(Accepted accepted);

 private:
  std::shared_ptr<boost::asio::io_context> io_;
  os::SteadyTime time_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
};

}  // namespace tavro::webserver

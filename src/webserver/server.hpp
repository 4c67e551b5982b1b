#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "model/error.hpp"
#include "webserver/http.hpp"

namespace tavro::webserver {

using RequestHandler = std::function<void(const Request&, Response&)>;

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

// An HTTP/1.1 server, optionally over TLS, that serves each connection on a
// thread of its own. Requests are answered by one handler.
class Server {
 public:
  explicit Server(RequestHandler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening sockets. Ports above 65535 and ports in use fail.
  model::Status Listen(const ListenPlan& plan, std::int32_t port);

  // Serves HTTPS with a PEM certificate chain and key; call after Listen.
  model::Status UseTls(const std::string& certFile, const std::string& keyFile);

  // Accepts connections on the calling thread (and one more thread per
  // further address) until the accept loop fails in a way it cannot retry.
  model::Status Serve();

  // The port actually listened on.
  std::uint16_t Port() const;

  // What the connection threads share with the server; lives as long as any of them.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
};

}  // namespace tavro::webserver

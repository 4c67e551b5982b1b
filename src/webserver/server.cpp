#include "webserver/server.hpp"

#include <optional>

#include <boost/asio/ssl/context.hpp>

#include "log/log.hpp"
#include "os/thread.hpp"
#include "webserver/platform.hpp"
#include "webserver/session.hpp"
#include "webserver/stream_transport.hpp"
#include "webserver/tls.hpp"

namespace tavro::webserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Server::Shared {
  // Shared with the listener's accept loops.
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  http::RequestHandler handler;
  http::DateSource date;
  std::optional<asio::ssl::context> tls;
  Admission admission;
};

namespace {

std::string Peer(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string("unknown peer") : Describe(endpoint);
}

// Whether the admission refuses the connection; logs the refusal with the
// peer's port and the reason only.
bool Refused(const tcp::socket& socket, const Admission& admission) {
  boost::system::error_code localError;
  boost::system::error_code remoteError;
  const auto local = socket.local_endpoint(localError);
  const auto remote = socket.remote_endpoint(remoteError);
  if (localError || remoteError) {
    log::Printf("http: refused a connection: its ends are unknown");
    return true;
  }
  const auto refusal = admission(local, remote);
  if (refusal) {
    log::Printf("http: refused the connection from port {}: {}", remote.port(), *refusal);
  }
  return refusal.has_value();
}

// The body of a connection's thread; `refused`: the admission's decision.
void ServeConnection(tcp::socket socket, Server::Shared& shared, bool refused) {
  const std::string peer = Peer(socket);
  const SessionContext session{
      .handler = shared.handler, .peer = peer, .date = shared.date, .refused = refused};
  if (shared.tls) {
    ServeTls(std::move(socket), *shared.tls, session);
    return;
  }
  const bool takenOver = ServeRequests(socket, session, [&]() -> std::unique_ptr<http::Transport> {
    return std::make_unique<StreamTransport<tcp::socket>>(std::move(socket));
  });
  if (!takenOver) {
    StreamEnd<tcp::socket>::Close(socket);
  }
}

}  // namespace

Server::Server(http::RequestHandler handler, os::SteadyTime time, http::DateSource date)
    : shared_(std::make_shared<Shared>()), listener_(shared_->io, std::move(time)) {
  shared_->handler = std::move(handler);
  shared_->date = date;
}

Server::~Server() = default;

model::Status Server::Listen(const ListenPlan& plan, std::int32_t port) {
  return listener_.Listen(plan, port);
}

std::expected<void, BindFailure> Server::Take(const ListenPlan& plan, std::int32_t port) {
  return listener_.Take(plan, port);
}

void Server::Admit(Admission admission) {
  shared_->admission = std::move(admission);
}

model::Status Server::UseTls(const std::string& certFile, const std::string& keyFile) {
  auto context = LoadTlsContext(certFile, keyFile);
  if (!context) {
    return std::unexpected(std::move(context.error().error));
  }
  shared_->tls.emplace(std::move(*context));
  return {};
}

std::uint16_t Server::Port() const {
  return listener_.Port();
}

model::Status Server::Serve() {
  return listener_.Serve([shared = shared_](tcp::socket socket) {
    boost::system::error_code ec;
    // Answers are written whole; waiting to merge them with more only adds latency.
    socket.set_option(tcp::no_delay(true), ec);
    auto started = os::StartThread(
        [shared, socket = std::move(socket)]() mutable {
          // Without an admission (a single workstation) nothing is looked up.
          const bool refused = shared->admission && Refused(socket, shared->admission);
          ServeConnection(std::move(socket), *shared, refused);
        },
        os::kSmallThreadStack);
    if (!started) {
      // The connection closes with the thread's body, which never ran.
      log::Printf("http: cannot serve a connection: {}", started.error().message);
    }
  });
}

}  // namespace tavro::webserver

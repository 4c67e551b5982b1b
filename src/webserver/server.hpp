#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/message.hpp"
#include "model/error.hpp"
#include "os/steady_time.hpp"
#include "webserver/admission.hpp"
#include "webserver/listener.hpp"

namespace tavro::webserver {

// An HTTP/1.1 server, optionally over TLS, that serves each connection on a
// thread of its own. Requests are answered by one handler.
class Server {
 public:
  // `time`: the accept loops' pauses; `date`: the answers' Date header.
  Server(http::RequestHandler handler, os::SteadyTime time, http::DateSource date);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening sockets. Ports above 65535 and ports in use fail.
  model::Status Listen(const ListenPlan& plan, std::int32_t port);

  // Listen, telling a port in use apart; on failure nothing stays bound.
  std::expected<void, BindFailure> Take(const ListenPlan& plan, std::int32_t port);

  // Every connection is first decided by `admission`; call before Serve.
  // Without one nothing is asked.
  void Admit(Admission admission);

  // Serves HTTPS with a PEM certificate chain and key; call after Listen.
  model::Status UseTls(const std::string& certFile, const std::string& keyFile);

  // Accepts connections until an accept loop fails in a way it cannot retry,
  // and returns that failure; the caller ends the process.
  model::Status Serve();

  // The port actually listened on.
  std::uint16_t Port() const;

  // What the connection threads share with the server; lives as long as any of them.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  Listener listener_;
};

}  // namespace tavro::webserver

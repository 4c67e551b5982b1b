#pragma once

#include <functional>
#include <memory>

#include "api/handler.hpp"
#include "http/message.hpp"
#include "http/origin.hpp"
#include "model/config/config.hpp"
#include "model/error.hpp"
#include "model/start_failure.hpp"
#include "os/steady_time.hpp"
#include "webserver/admission.hpp"

namespace tavro::webserver {

// The WebSocket front as the server sees it: set up once, before the server
// listens, with the device handler and the origin rule (both live for the
// rest of the process), it gives the handler of every request in WebSocket
// mode.
using WebSocketFront =
    std::function<model::Result<http::RequestHandler>(api::Handler&, const http::OriginRule&)>;

// The web server of a program: made once by the program and never
// destroyed, as the connection threads use its parts (the origin rule, the
// endpoints, the listener) until the process ends.
class WebServer {
 public:
  // `time`: the accept loops' pauses after a failed accept; `date`: the
  // answers' Date header; `sessionOwner`: the rule of the per-session mode
  // (whether a connection was made by this program's user), used only when
  // the configuration asks for that mode.
  WebServer(os::SteadyTime time, http::DateSource date, Admission sessionOwner = {});
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Serves the device handler on the web, in REST or WebSocket mode, on the
  // configured port and addresses, over HTTP or HTTPS, for the rest of the
  // process; calls `serving` once the port is taken and the certificate
  // read. In per-session mode it takes the first free port of the session
  // range and serves only the connections `sessionOwner` admits. Returns only when the server
  // cannot start or stops serving, with the failure, "Web server run error: " and the reason: its
  // cause is the certificate when the TLS files cannot be used, the web front otherwise (a port in
  // use, a listen address that cannot be used, an accept loop that failed). The caller logs it and
  // ends the process. Called once.
  model::StartFailure Serve(
      api::Handler& handler, const model::config::ServerConfig& config,
      const WebSocketFront& webSocket, const std::function<void()>& serving = [] {});

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  os::SteadyTime time_;
  http::DateSource date_;
  Admission sessionOwner_;
};

}  // namespace tavro::webserver

#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api/handler.hpp"
#include "model/config/config.hpp"
#include "webserver/http.hpp"

namespace tavro::webserver {

// Answers one request: the Host check, routing, and the REST endpoints.
class App {
 public:
  using RouteHandler = std::function<void(const Request&, Response&)>;

  // `loopbackOnly`: the server listens on loopback addresses only, so the
  // Host header must name a loopback host unless the configuration allows
  // any. `webSocket` serves "/" in WebSocket mode.
  App(api::Handler& handler, const model::config::ServerConfig& config, bool loopbackOnly,
      RouteHandler webSocket = {});

  void Handle(const Request& request, Response& response) const;

  // The endpoints.
  void Readers(const Request& request, Response& response) const;
  void Patient(const Request& request, Response& response) const;

 private:
  // Sets the headers of the JSON endpoints, or answers 403 for an Origin
  // that "allowed_hosts" does not admit (then false: the device is not read).
  bool setDefaultHeaders(const Request& request, Response& response) const;

  api::Handler& handler_;
  const bool webSocketMode_;
  const bool checkHost_;
  const std::vector<std::string> allowedHosts_;
  const bool anyOrigin_;
  const RouteHandler webSocket_;
};

// "localhost", "127.0.0.1" or "[::1]", with or without a port, in any case.
bool IsLoopbackHost(std::string_view host);

// "allowed_hosts" split at every comma, pieces as they stand.
std::vector<std::string> SplitAllowedHosts(std::string_view allowedHosts);

}  // namespace tavro::webserver

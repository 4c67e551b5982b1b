#pragma once

#include <string_view>

#include "api/handler.hpp"
#include "http/message.hpp"
#include "http/origin.hpp"
#include "model/config/config.hpp"

namespace tavro::webserver {

// Answers one request: the Host check, routing, and the REST endpoints.
class App {
 public:
  // `loopbackOnly`: the server listens on loopback addresses only, so the
  // Host header must name a loopback host unless the configuration allows
  // any. `origins` admits the pages that may read the endpoints (it must
  // outlive the App). `webSocket` serves "/" in WebSocket mode.
  App(api::Handler& handler, const model::config::ServerConfig& config, bool loopbackOnly,
      const http::OriginRule& origins, http::RequestHandler webSocket = {});

  void Handle(const http::Request& request, http::Response& response) const;

  // The endpoints.
  void Readers(const http::Request& request, http::Response& response) const;
  void Patient(const http::Request& request, http::Response& response) const;

 private:
  // Sets the headers of the JSON endpoints, or answers 403 for an Origin
  // that "allowed_hosts" does not admit (then false: the device is not read).
  bool setDefaultHeaders(const http::Request& request, http::Response& response) const;

  api::Handler& handler_;
  const bool webSocketMode_;
  const bool checkHost_;
  const http::OriginRule& origins_;
  const http::RequestHandler webSocket_;
};

// "localhost", "127.0.0.1" or "[::1]", with or without a port, in any case.
bool IsLoopbackHost(std::string_view host);

}  // namespace tavro::webserver

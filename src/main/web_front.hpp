#pragma once

#include "api/handler.hpp"
#include "model/config/config.hpp"
#include "webserver/webserver.hpp"
#include "websocket/websocket.hpp"

namespace tavro::main {

// The web front of every program: the web server, with the WebSocket front
// handed to it for WebSocket mode.
inline void ServeWeb(api::Handler& handler, const model::config::ServerConfig& config) {
  webserver::Init(handler, config, websocket::Start);
}

}  // namespace tavro::main

#pragma once

#include "api/change_feed.hpp"
#include "api/handler.hpp"
#include "initializer/initializer.hpp"
#include "model/config/config.hpp"
#include "webserver/webserver.hpp"
#include "websocket/websocket.hpp"

namespace tavro::main {

// The web front of every program: the web server, with the WebSocket front
// (subscribed to the device's `changes`) handed to it for WebSocket mode.
inline initializer::WebFront ServeWeb(api::ChangeFeed& changes) {
  return [&changes](api::Handler& handler, const model::config::ServerConfig& config,
                    const initializer::Serving& serving) -> model::StartResult {
    return std::unexpected(webserver::Init(
        handler, config,
        [&changes](api::Handler& served, const http::OriginRule& origins) {
          return websocket::Start(served, origins, changes);
        },
        serving));
  };
}

}  // namespace tavro::main

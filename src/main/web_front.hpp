#pragma once

#include "api/change_feed.hpp"
#include "api/handler.hpp"
#include "initializer/initializer.hpp"
#include "model/config/config.hpp"
#include "os/steady_time.hpp"
#include "owner/rule.hpp"
#include "webserver/webserver.hpp"
#include "websocket/websocket.hpp"

namespace tavro::main {

// The web front of every program: the web server, with the WebSocket front
// (subscribed to the device's `changes`) handed to it for WebSocket mode.
inline initializer::WebFront ServeWeb(api::ChangeFeed& changes) {
  return [&changes](api::Handler& handler, const model::config::ServerConfig& config,
                    const initializer::Serving& serving) -> model::StartResult {
    // Never destroyed: the connection threads use its parts until the
    // process ends.
    webserver::Admission sessionOwner;
    if (config.PerSession) {
      auto made = owner::SessionRule();
      if (!made) {
        return std::unexpected(model::StartFailure{
            model::StartCause::WebFront, "Web server run error: " + made.error().message});
      }
      sessionOwner = std::move(*made);
    }
    auto* const server =
        new webserver::WebServer(os::RealSteadyTime(), http::HttpDate, std::move(sessionOwner));
    return std::unexpected(server->Serve(
        handler, config,
        [&changes](api::Handler& served, const http::OriginRule& origins) {
          // Never destroyed: its push tasks and the pages' threads use it
          // until the process ends.
          auto* const front =
              new websocket::Front(served, origins, os::RealSteadyTime(), os::RealSteadyTime());
          return websocket::Start(*front, changes);
        },
        serving));
  };
}

}  // namespace tavro::main

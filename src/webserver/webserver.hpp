#pragma once

#include <functional>

#include "api/handler.hpp"
#include "http/message.hpp"
#include "http/origin.hpp"
#include "model/config/config.hpp"
#include "model/error.hpp"

namespace tavro::webserver {

// The WebSocket front as the server sees it: set up once, before the server
// listens, with the device handler and the origin rule (both live for the
// rest of the process), it gives the handler of every request in WebSocket
// mode.
using WebSocketFront =
    std::function<model::Result<http::RequestHandler>(api::Handler&, const http::OriginRule&)>;

// Serves the device handler on the web, in REST or WebSocket mode, on the
// configured port and addresses, over HTTP or HTTPS, for the rest of the
// process; calls `serving` once the port is taken and the certificate read.
// Never returns: a server that cannot start or fails logs "Web server run
// error: " and the reason, and the process ends with status 1.
[[noreturn]] void Init(
    api::Handler& handler, const model::config::ServerConfig& config,
    const WebSocketFront& webSocket, const std::function<void()>& serving = [] {});

}  // namespace tavro::webserver

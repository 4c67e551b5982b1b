#pragma once

#include "api/handler.hpp"
#include "model/config/config.hpp"

namespace tavro::webserver {

// Serves the device handler on the web, in REST or WebSocket mode, on the
// configured port and addresses, over HTTP or HTTPS, for the rest of the
// process. Never returns: a server that cannot start or fails logs
// "Web server run error: " and the reason, and the process ends with status 1.
[[noreturn]] void Init(api::Handler& handler, const model::config::ServerConfig& config);

}  // namespace tavro::webserver

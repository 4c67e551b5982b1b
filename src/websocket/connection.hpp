#pragma once

#include <functional>
#include <string>
#include <vector>

#include "webserver/http.hpp"

namespace tavro::websocket {

// The handler of "/" in WebSocket mode: the opening handshake with its
// checks in order, each refusal answered with its status and the two-line
// plain-text body.
std::function<void(const webserver::Request&, webserver::Response&)> ConnectionHandler(
    std::vector<std::string> allowedHosts);

}  // namespace tavro::websocket

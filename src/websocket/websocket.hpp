#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "api/handler.hpp"
#include "webserver/http.hpp"

// The WebSocket front: a page opens a socket on any path, says "readers",
// gets the device list once, and from then on every change of the record.
namespace tavro::websocket {

// The period of the push and of the readers wait.
inline constexpr std::chrono::seconds TIMEOUT{3};

// A send to a page that takes longer than this has failed: one page that
// stops reading cannot hold the push for every page.
inline constexpr std::chrono::seconds SEND_TIME_LIMIT{5};

// A message from a page longer than this is a read error.
inline constexpr std::size_t MAX_MESSAGE_SIZE = 64 * 1024;

// Set-up, before the server listens.
void SetHandler(api::Handler& handler);
void SetAllowedHosts(std::vector<std::string> allowedHosts);

// The handler of "/": the opening handshake, then the page's announcement,
// the readers wait and the subscription, all on the request's thread.
void ConnectionHandler(const webserver::Request& request, webserver::Response& response);

// The push task: one pass every TIMEOUT, forever.
[[noreturn]] void StartSendingDataIfNecessary();

}  // namespace tavro::websocket

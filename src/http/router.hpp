#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

// Routing as pages have always seen it: exact patterns, "/" as the catch-all,
// and paths cleaned before matching, with a permanent redirect to the clean
// path when cleaning changes it.
namespace tavro::http {

// "//" collapsed, "." and ".." resolved, a trailing slash kept; always rooted.
std::string CleanPath(std::string_view path);

// Percent-decodes a path; nullopt for a malformed escape.
std::optional<std::string> DecodePath(std::string_view raw);

// Escapes a decoded path for a Location header.
std::string EscapePath(std::string_view path);

// Reads a request target; nullopt when malformed.
std::optional<Target> ParseTarget(std::string_view method, std::string_view target);

enum class Route { Readers, Data, WebSocket, NotFound, Redirect };

struct RouteMatch {
  Route route;
  std::string location;  // for Redirect: the clean path and the query
};

// Matches a request's path in REST mode ("/readers", "/data") or WebSocket
// mode ("/" for every path).
RouteMatch FindRoute(bool webSocketMode, std::string_view method, const Target& target);

// The short HTML body and headers of a permanent redirect.
void Redirect(Response& response, std::string_view method, std::string_view location);

}  // namespace tavro::http

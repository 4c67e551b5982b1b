#include "webserver/app.hpp"

#include <boost/beast/core/string.hpp>

#include "http/router.hpp"
#include "model/json_text.hpp"

namespace tavro::webserver {

using http::Error;
using http::Request;
using http::Response;

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    name = host.substr(0, close + 1);
    port = host.substr(close + 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  if (!port.empty()) {
    if (port.size() < 2 || port[0] != ':' ||
        port.substr(1).find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
  }
  using boost::beast::iequals;
  return iequals(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

App::App(api::Handler& handler, const model::config::ServerConfig& config, bool loopbackOnly,
         const http::OriginRule& origins, http::RequestHandler webSocket)
    : handler_(handler),
      webSocketMode_(config.UseWs),
      checkHost_(loopbackOnly && !config.AllowAnyHost),
      origins_(origins),
      webSocket_(std::move(webSocket)) {}

void App::Handle(const Request& request, Response& response) const {
  // Before anything else: a page from elsewhere that rebinds its own name to
  // 127.0.0.1 still sends that name as Host.
  if (checkHost_) {
    const auto host = request.Header("Host");
    if (!host || !IsLoopbackHost(*host)) {
      Error(response, "Host not allowed", 403);
      return;
    }
  }
  if (request.parsed.asterisk) {
    // "OPTIONS *" asks about the server as a whole; nothing else may use "*".
    if (request.method != "OPTIONS") {
      response.SetStatus(400);
      response.CloseAfterReply();
    }
    return;
  }
  const http::RouteMatch match = http::FindRoute(webSocketMode_, request.method, request.parsed);
  switch (match.route) {
    case http::Route::Readers:
      Readers(request, response);
      return;
    case http::Route::Data:
      Patient(request, response);
      return;
    case http::Route::WebSocket:
      webSocket_(request, response);
      return;
    case http::Route::Redirect:
      http::Redirect(response, request.method, match.location);
      return;
    case http::Route::NotFound:
      Error(response, "404 page not found", 404);
      return;
  }
}

bool App::setDefaultHeaders(const Request& request, Response& response) const {
  const auto origin = request.Header("Origin");
  if (origins_.AnyOrigin() || !origin) {
    response.SetHeader("Access-Control-Allow-Origin", "*");
  } else if (origins_.Allows(origin)) {
    response.SetHeader("Access-Control-Allow-Origin", *origin);
    response.SetHeader("Vary", "Origin");
  } else {
    Error(response, "Origin not allowed", 403);
    return false;
  }
  response.SetHeader("Content-Type", "application/json; charset=utf8");
  return true;
}

void App::Readers(const Request& request, Response& response) const {
  if (!setDefaultHeaders(request, response)) {
    return;
  }
  const auto readers = handler_.GetReaders();
  if (!readers) {
    Error(response, readers.error().message, 500);
  } else if (readers->empty()) {
    Error(response, "", 404);
  } else {
    std::string body;
    model::json::Append(body, std::span<const model::Reader>(*readers));
    response.Write(body);
  }
}

void App::Patient(const Request& request, Response& response) const {
  if (!setDefaultHeaders(request, response)) {
    return;
  }
  const auto policy = handler_.GetData();
  if (!policy) {
    Error(response, policy.error().message, 500);
  } else if (policy->IsEmpty()) {
    Error(response, "", 404);
  } else {
    std::string body;
    model::json::Append(body, *policy);
    response.Write(body);
  }
}

}  // namespace tavro::webserver

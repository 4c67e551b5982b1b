#include "webserver/webserver.hpp"

#include <optional>

#include "log/log.hpp"
#include "webserver/app.hpp"
#include "webserver/server.hpp"

namespace tavro::webserver {

struct WebServer::Parts {
  std::optional<http::OriginRule> origins;
  std::optional<App> app;
  std::optional<Server> server;
};

namespace {

model::StartFailure Failure(model::StartCause cause, const model::Error& error) {
  return {cause, "Web server run error: " + error.message};
}

}  // namespace

WebServer::WebServer(os::SteadyTime time, http::DateSource date, Admission sessionOwner)
    : parts_(std::make_unique<Parts>()),
      time_(std::move(time)),
      date_(date),
      sessionOwner_(std::move(sessionOwner)) {}

WebServer::~WebServer() = default;

model::StartFailure WebServer::Serve(api::Handler& handler,
                                     const model::config::ServerConfig& config,
                                     const WebSocketFront& webSocketFront,
                                     const std::function<void()>& serving) {
  using enum model::StartCause;
  auto plan = PlanListen(config.ListenAddress);
  if (!plan) {
    return Failure(WebFront, plan.error());
  }
  const http::OriginRule* const origins = &parts_->origins.emplace(config.AllowedHosts);
  http::RequestHandler webSocket;
  if (config.UseWs) {
    if (!webSocketFront) {
      return Failure(WebFront, {"this program has no WebSocket front"});
    }
    // The push runs before the server listens, and for the rest of the process.
    auto started = webSocketFront(handler, *origins);
    if (!started) {
      return Failure(WebFront, started.error());
    }
    webSocket = std::move(*started);
  }
  const App* const app =
      &parts_->app.emplace(handler, config, plan->loopbackOnly, *origins, std::move(webSocket));
  Server* const server =
      &parts_->server.emplace([app](const http::Request& request,
                                    http::Response& response) { app->Handle(request, response); },
                              time_, date_);
  // The port is taken before the certificate is read, so a port in use is
  // reported even when the certificate is missing too.
  if (config.PerSession) {
    if (!sessionOwner_) {
      return Failure(WebFront, {"this program cannot tell the users of connections apart"});
    }
    // Every user's instance has the same configuration: each takes the
    // first port the others left free.
    auto port = TakeFirstFree(config.Port, config.SessionPorts,
                              [&](std::int32_t tried) { return server->Take(*plan, tried); });
    if (!port) {
      return Failure(WebFront, port.error());
    }
    log::Printf("Per-session mode: serving this user's session on port {}", *port);
    server->Admit(sessionOwner_);
  } else if (auto listening = server->Listen(*plan, config.Port); !listening) {
    return Failure(WebFront, listening.error());
  }
  if (config.UseSSL) {
    if (auto tls = server->UseTls(config.CertFilePath, config.KeyFilePath); !tls) {
      return Failure(Certificate, tls.error());
    }
  }
  serving();
  // Serve returns only when an accept loop fails.
  const auto served = server->Serve();
  return Failure(WebFront, served ? model::Error{"the server stopped"} : served.error());
}

}  // namespace tavro::webserver

#include "webserver/webserver.hpp"

#include "log/log.hpp"
#include "webserver/app.hpp"
#include "webserver/platform.hpp"
#include "webserver/server.hpp"

namespace tavro::webserver {
namespace {

model::Status Run(api::Handler& handler, const model::config::ServerConfig& config,
                  const WebSocketFront& webSocketFront, const std::function<void()>& serving) {
  auto plan = PlanListen(config.ListenAddress);
  if (!plan) {
    return std::unexpected(plan.error());
  }
  // Never destroyed, as all below: the connection threads use them until
  // the process ends.
  const auto* const origins = new http::OriginRule(config.AllowedHosts);
  http::RequestHandler webSocket;
  if (config.UseWs) {
    if (!webSocketFront) {
      return model::Fail("this program has no WebSocket front");
    }
    // The push runs before the server listens, and for the rest of the process.
    auto started = webSocketFront(handler, *origins);
    if (!started) {
      return std::unexpected(started.error());
    }
    webSocket = std::move(*started);
  }
  const auto* const app =
      new App(handler, config, plan->loopbackOnly, *origins, std::move(webSocket));
  auto* const server = new Server([app](const http::Request& request, http::Response& response) {
    app->Handle(request, response);
  });
  // The port is taken before the certificate is read, so a port in use is
  // reported even when the certificate is missing too.
  if (auto listening = server->Listen(*plan, config.Port); !listening) {
    return listening;
  }
  if (config.UseSSL) {
    if (auto tls = server->UseTls(config.CertFilePath, config.KeyFilePath); !tls) {
      return tls;
    }
  }
  serving();
  return server->Serve();
}

}  // namespace

void Init(api::Handler& handler, const model::config::ServerConfig& config,
          const WebSocketFront& webSocket, const std::function<void()>& serving) {
  platform::IgnoreBrokenPipes();
  const auto failed = Run(handler, config, webSocket, serving);
  log::Fatal("Web server run error: " + failed.error().message);
}

}  // namespace tavro::webserver

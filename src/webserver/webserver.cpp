#include "webserver/webserver.hpp"

#include "log/log.hpp"
#include "os/thread.hpp"
#include "webserver/app.hpp"
#include "webserver/platform.hpp"
#include "webserver/server.hpp"
#include "websocket/websocket.hpp"

namespace tavro::webserver {
namespace {

model::Status Run(api::Handler& handler, const model::config::ServerConfig& config) {
  auto plan = PlanListen(config.ListenAddress);
  if (!plan) {
    return std::unexpected(plan.error());
  }
  App::RouteHandler webSocket;
  if (config.UseWs) {
    webSocket = websocket::ConnectionHandler;
    websocket::SetHandler(handler);
    websocket::SetAllowedHosts(SplitAllowedHosts(config.AllowedHosts));
    // The push runs before the server listens, and for the rest of the process.
    auto started =
        os::StartThread([] { websocket::StartSendingDataIfNecessary(); }, platform::kThreadStack);
    if (!started) {
      return started;
    }
  }
  // The server and what it serves live for the rest of the process.
  static App app(handler, config, plan->loopbackOnly, std::move(webSocket));
  static Server server(
      [](const Request& request, Response& response) { app.Handle(request, response); });
  // The port is taken before the certificate is read, so a port in use is
  // reported even when the certificate is missing too.
  if (auto listening = server.Listen(*plan, config.Port); !listening) {
    return listening;
  }
  if (config.UseSSL) {
    if (auto tls = server.UseTls(config.CertFilePath, config.KeyFilePath); !tls) {
      return tls;
    }
  }
  return server.Serve();
}

}  // namespace

void Init(api::Handler& handler, const model::config::ServerConfig& config) {
  platform::IgnoreBrokenPipes();
  const auto failed = Run(handler, config);
  log::Fatal("Web server run error: " + failed.error().message);
}

}  // namespace tavro::webserver

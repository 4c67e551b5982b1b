#include "windows_service/service.hpp"

#include <cstdlib>
#include <utility>

#include "log/log.hpp"
#include "os/signals.hpp"
#include "os/thread.hpp"
#include "windows_service/exit_codes.hpp"

namespace tavro::windows_service {

StartUp::StartUp(api::Handler& handler, std::string confFilePath, initializer::WebFront webFront)
    : handler_(handler), confFilePath_(std::move(confFilePath)), webFront_(std::move(webFront)) {}

// The sequence goes on in the background until the process ends; it is
// never told that the service stops.
model::Status StartUp::Start(std::function<void()> serving,
                             std::function<void(wrapper::Failure)> failed) {
  serving_ = std::move(serving);
  failed_ = std::move(failed);
  // The start-up sequence (configuration, TLS, the web front's accept
  // loop) takes more room than a connection.
  constexpr std::size_t kStartUpStack = 4 * os::kSmallThreadStack;
  return os::StartThread([this] { Run(); }, kStartUpStack);
}

model::Status StartUp::Stop() {
  handler_.Destroy();
  return {};
}

void StartUp::Run() {
  auto served = initializer::Initializer().Init(handler_, confFilePath_, webFront_, serving_);
  if (served) {
    return;
  }
  // The entry the console host writes as its fatal one; the wrapper then
  // ends the run, and tells the service manager why.
  log::Print(served.error().message);
  log::Flush();
  failed_({ExitCodeOf(served.error().cause), std::move(served.error().message)});
}

void Start(const ServiceConfig& config, wrapper::Program& program, wrapper::Started started,
           ServiceFactory makeService) {
  os::IgnoreBrokenPipes();
  auto service = makeService(program, config, started);
  if (!service) {
    log::Fatal(service.error().message);
  }
  auto serviceLogger = (*service)->GetLogger();
  if (!serviceLogger) {
    log::Fatal(serviceLogger.error().message);
  }
  wrapper::Logger* const logger = *serviceLogger;
  int status = 0;
  if (auto run = (*service)->Run(); !run) {
    logger->Error(run.error().message);
    // The event log alone would leave whoever started the program (from a
    // remote shell, say) looking at a silent success.
    if (logger != &wrapper::ConsoleLogger()) {
      wrapper::ConsoleLogger().Error(run.error().message);
    }
    status = 1;
  } else if (*run == wrapper::RunEnd::Failed) {
    // Logged by the program, and told to the service manager by the wrapper.
    status = 1;
  }
  // The web front and the devices' threads still run: end the process
  // without tearing down what they use.
  log::Flush();
  std::_Exit(status);
}

}  // namespace tavro::windows_service

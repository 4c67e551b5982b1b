#include "starter/starter.hpp"

#include "log/log.hpp"
#include "os/signals.hpp"

namespace tavro::starter {

void Start(api::Handler& handler, const std::string& confFilePath,
           const initializer::WebFront& webFront) {
  ExitOnConsoleInterrupt();
  os::IgnoreBrokenPipes();
  model::StartResult served;
  try {
    served = initializer::Initializer().Init(handler, confFilePath, webFront);
  } catch (...) {
    handler.Destroy();
    throw;
  }
  if (!served) {
    log::Fatal(served.error().message);
  }
  handler.Destroy();
}

}  // namespace tavro::starter

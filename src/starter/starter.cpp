#include "starter/starter.hpp"

#include "log/log.hpp"
#include "os/signals.hpp"

namespace tavro::starter {

void Start(api::Handler& handler, std::span<const std::string> args,
           const initializer::WebFront& webFront) {
  ExitOnConsoleInterrupt();
  os::IgnoreBrokenPipes();
  model::StartResult served;
  try {
    served = initializer::Initializer().Init(handler, args, webFront);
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

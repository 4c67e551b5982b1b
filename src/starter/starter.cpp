#include "starter/starter.hpp"

namespace tavro::starter {

void Start(api::Handler& handler, std::span<const std::string> args,
           const initializer::WebFront& webFront) {
  ExitOnConsoleInterrupt();
  try {
    initializer::Initializer().Init(handler, args, webFront);
  } catch (...) {
    handler.Destroy();
    throw;
  }
  handler.Destroy();
}

}  // namespace tavro::starter

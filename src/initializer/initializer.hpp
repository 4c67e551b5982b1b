#pragma once

#include <functional>
#include <string>

#include "api/handler.hpp"
#include "model/config/config.hpp"
#include "model/start_failure.hpp"

namespace tavro::initializer {

// Told once the web front serves (its port taken): a service is then ready.
using Serving = std::function<void()>;

// Serves the device handler on the web until the process ends, and calls
// `serving` once it does; returns only when it cannot start or stops serving,
// with the failure, or in tests.
using WebFront = std::function<model::StartResult(api::Handler&, const model::config::ServerConfig&,
                                                  const Serving& serving)>;

class Initializer {
 public:
  // The start-up sequence: configuration (the file at `confFilePath`), log
  // destination, banner and configuration entries, the handler's Init,
  // then the web front, which serves for the rest of the process. Returns
  // only if the web front does, with what it returns. A configuration or log
  // file that cannot be used ends the sequence before the handler's Init,
  // with its failure; the host logs it and ends the process. `serving` is
  // handed to the web front.
  model::StartResult Init(
      api::Handler& handler, const std::string& confFilePath, const WebFront& webFront,
      const Serving& serving = [] {});
};

}  // namespace tavro::initializer

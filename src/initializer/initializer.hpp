#pragma once

#include <functional>
#include <span>
#include <string>

#include "api/handler.hpp"
#include "model/config/config.hpp"

namespace tavro::initializer {

// Serves the device handler on the web until the process ends.
using WebFront = std::function<void(api::Handler&, const model::config::ServerConfig&)>;

class Initializer {
 public:
  // The start-up sequence: configuration (from `args`, program name first),
  // log destination, banner and configuration entries, the handler's Init,
  // then the web front, which serves for the rest of the process. Returns
  // only if the web front does. A configuration or log file that cannot be
  // used ends the process with a fatal entry.
  void Init(api::Handler& handler, std::span<const std::string> args, const WebFront& webFront);
};

}  // namespace tavro::initializer

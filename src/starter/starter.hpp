#pragma once

#include <string>

#include "api/handler.hpp"
#include "initializer/initializer.hpp"

namespace tavro::starter {

// The console host: runs the start-up sequence with `handler` and the
// configuration file at `confFilePath`, and then calls its Destroy, on every
// way out of the sequence, an exception included, but never after a fatal
// entry, which ends the process at once. A sequence that
// fails (configuration, log file, web front) ends in the fatal entry of its
// failure, status 1. A console interrupt ends the process at once with
// status 2, without Destroy.
void Start(api::Handler& handler, const std::string& confFilePath,
           const initializer::WebFront& webFront);

// Makes Ctrl+C, Ctrl+Break, closing the console, SIGINT, SIGTERM and SIGHUP
// end the process at once with status 2.
void ExitOnConsoleInterrupt();

}  // namespace tavro::starter

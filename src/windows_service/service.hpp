#pragma once

#include <span>
#include <string>

#include "api/handler.hpp"
#include "initializer/initializer.hpp"
#include "windows_service/wrapper.hpp"

namespace tavro::windows_service {

// The service host. Runs the start-up sequence with `handler` on a
// background thread under the service manager, or until Ctrl+C when started
// from a console; then calls the handler's Destroy once and ends the process
// with status 0, abandoning the threads that still serve. A fatal entry of
// the start-up sequence ends the process at once with status 1, without
// Destroy.
[[noreturn]] void Start(const ServiceConfig& config, api::Handler& handler,
                        std::span<const std::string> args, const initializer::WebFront& webFront);

}  // namespace tavro::windows_service

#pragma once

#include <memory>
#include <span>
#include <string>

#include "api/handler.hpp"
#include "initializer/initializer.hpp"
#include "windows_service/wrapper.hpp"

namespace tavro::windows_service {

// Makes the wrapper's service object over a program: wrapper::New, or a
// stand-in for the system in a program built to test the host.
using ServiceFactory = model::Result<std::unique_ptr<wrapper::Service>> (*)(wrapper::Program&,
                                                                            const ServiceConfig&);

// The service host. Runs the start-up sequence with `handler` on a
// background thread under the service manager, or until Ctrl+C when started
// from a console; then calls the handler's Destroy once and ends the process
// with status 0, abandoning the threads that still serve. A start-up
// sequence that fails (configuration, log file, web front) writes the entry
// a console program would write as fatal and ends the process with status
// 1, without Destroy; under the Windows service manager the service first
// reports that it stopped, with the exit code of the cause (exit_codes.hpp),
// and writes the entry to the event log. A run that cannot take place (a
// service run that cannot reach the service manager) is reported to the
// wrapper's logger and to standard error, and ends the process with status 1.
[[noreturn]] void Start(const ServiceConfig& config, api::Handler& handler,
                        std::span<const std::string> args, const initializer::WebFront& webFront,
                        ServiceFactory makeService);

}  // namespace tavro::windows_service

#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/handler.hpp"
#include "initializer/initializer.hpp"
#include "windows_service/wrapper.hpp"

namespace tavro::windows_service {

// Makes the wrapper's service object over a program: wrapper::New, or a
// stand-in for the system in a program built to test the host.
using ServiceFactory = model::Result<std::unique_ptr<wrapper::Service>> (*)(wrapper::Program&,
                                                                            const ServiceConfig&,
                                                                            wrapper::Started);

// What the service host starts and stops: the start-up sequence with
// `handler` and the configuration file at `confFilePath`, on a background
// thread of its own that goes on until the process ends; Stop calls the
// handler's Destroy. A sequence that fails (configuration, log file, web
// front) writes the entry a console program would write as fatal and tells
// the wrapper, with the exit code of the cause (exit_codes.hpp). It must live
// as long as the process: the program makes it before Start and never
// destroys it.
class StartUp final : public wrapper::Program {
 public:
  StartUp(api::Handler& handler, std::string confFilePath, initializer::WebFront webFront);

  model::Status Start(std::function<void()> serving,
                      std::function<void(wrapper::Failure)> failed) override;
  model::Status Stop() override;

 private:
  void Run();

  api::Handler& handler_;
  const std::string confFilePath_;
  const initializer::WebFront webFront_;
  std::function<void()> serving_;
  std::function<void(wrapper::Failure)> failed_;
};

// The service host. Runs `program` under the service manager, or until
// Ctrl+C when a user started the process (`started`); then calls its Stop once and ends the
// process with status 0, abandoning the threads that still serve. A program
// that fails ends the process with status 1, without Stop; under the Windows
// service manager the service first reports that it stopped, with the
// failure's exit code, and writes the entry to the event log. A run that
// cannot take place (a service run that cannot reach the service manager) is
// reported to the wrapper's logger and to standard error, and ends the
// process with status 1.
[[noreturn]] void Start(const ServiceConfig& config, wrapper::Program& program,
                        wrapper::Started started, ServiceFactory makeService);

}  // namespace tavro::windows_service

// The service host of the Windows programs with a stand-in for the service
// manager's dispatcher, for what Wine cannot stage from outside: a process
// that takes a service run but finds no service manager behind it. The
// dispatcher fails as Windows's does then (1063); the host must say so on
// standard error and in the event log and end with status 1. The handler
// reports its calls on standard output.
#include <windows.h>

#include <cstdio>
#include <string>

#include "api/handler.hpp"
#include "config/config.hpp"
#include "windows_service/service.hpp"
#include "windows_service/wrapper_win32.hpp"

namespace {

using namespace tavro;

void Report(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class ProbeHandler final : public api::Handler {
 public:
  void Destroy() override { Report("Destroy"); }
  model::Result<model::Policy> GetData() override { return model::Policy{}; }
  model::Result<std::vector<model::Reader>> GetReaders() override {
    return std::vector<model::Reader>{};
  }
  void Init(model::config::DeviceConfig) override { Report("Init"); }
};

BOOL WINAPI NoServiceManager(const SERVICE_TABLE_ENTRYW*) {
  SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  return FALSE;
}

model::Result<std::unique_ptr<windows_service::wrapper::Service>> MakeService(
    windows_service::wrapper::Program& program, const windows_service::ServiceConfig& config,
    windows_service::wrapper::Started) {
  return windows_service::wrapper::New(program, config,
                                       {.serviceRun = true, .startDispatcher = NoServiceManager});
}

model::StartResult WebFront(api::Handler&, const model::config::ServerConfig&,
                            const initializer::Serving&) {
  Report("WebFront");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  ProbeHandler handler;
  const std::string name = "Probe service";
  const auto line = config::ReadCommandLine(config::ProcessArguments(argc, argv));
  if (!line) {
    return 2;
  }
  windows_service::StartUp program(handler, line->confFilePath, WebFront);
  windows_service::Start({name, name, name}, program,
                         windows_service::wrapper::Started::ByServiceManager, MakeService);
}

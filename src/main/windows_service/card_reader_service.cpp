// The card reader service as a system service.
#include "config/config.hpp"
#include "main/card_reader_device.hpp"
#include "main/check.hpp"
#include "main/service_start.hpp"
#include "main/web_front.hpp"
#include "windows_service/service.hpp"

int main(int argc, char** argv) {
  const std::string text = "Card reader extencion";
  const tavro::windows_service::ServiceConfig service{text, text, text};
  const std::vector<std::string> args = tavro::config::ProcessArguments(argc, argv);
  const auto line = tavro::main::ServiceCommandLineOf(args, service);
  if (!line) {
    return tavro::main::kBadCommandLine;
  }
  if (line->check) {
    return tavro::main::RunCheck(*line, {"card_reader_service", true, true, false},
                                 {tavro::main::CardReaderChecks()});
  }
  const auto started = tavro::main::HowStarted();
  if (!started) {
    return tavro::main::kCannotTellHowStarted;
  }
  const tavro::main::Device device = tavro::main::MakeCardReader();
  tavro::windows_service::StartUp program(device.handler, line->confFilePath,
                                          tavro::main::ServeWeb(device.changes));
  tavro::windows_service::Start(service, program, *started, tavro::windows_service::wrapper::New);
}

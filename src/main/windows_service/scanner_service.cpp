// The barcode scanner service as a system service.
#include "config/config.hpp"
#include "main/check.hpp"
#include "main/command_line.hpp"
#include "main/scanner_device.hpp"
#include "main/service_start.hpp"
#include "main/web_front.hpp"
#include "windows_service/service.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args = tavro::config::ProcessArguments(argc, argv);
  const auto line = tavro::main::CommandLineOf(args);
  if (!line) {
    return tavro::main::kBadCommandLine;
  }
  if (line->check) {
    return tavro::main::RunCheck(*line, {"scanner_service", true, false, true},
                                 {tavro::main::ScannerChecks()});
  }
  const auto started = tavro::main::HowStarted();
  if (!started) {
    return tavro::main::kCannotTellHowStarted;
  }
  const std::string text = "Barcode scanner extencion";
  const tavro::main::Device device = tavro::main::MakeScanner();
  tavro::windows_service::StartUp program(device.handler, line->confFilePath,
                                          tavro::main::ServeWeb(device.changes));
  tavro::windows_service::Start({text, text, text}, program, *started,
                                tavro::windows_service::wrapper::New);
}

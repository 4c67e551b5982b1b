// The card reader and barcode scanner service as a system service.
#include "config/config.hpp"
#include "main/check.hpp"
#include "main/mix_device.hpp"
#include "main/web_front.hpp"
#include "windows_service/service.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args = tavro::config::ProcessArguments(argc, argv);
  if (const tavro::config::CommandLine line = tavro::config::GetCommandLine(args); line.check) {
    return tavro::main::RunCheck(line, {"mix_service", true, true, true},
                                 {tavro::main::CardReaderChecks(), tavro::main::ScannerChecks()});
  }
  const std::string text = "Card reader & barcode scanner extencion";
  const tavro::main::Device device = tavro::main::MakeMix();
  tavro::windows_service::Start({text, text, text}, device.handler, args,
                                tavro::main::ServeWeb(device.changes),
                                tavro::windows_service::wrapper::New);
}

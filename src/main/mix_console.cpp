// The card reader and barcode scanner service as a console program.
#include "config/config.hpp"
#include "main/check.hpp"
#include "main/mix_device.hpp"
#include "main/web_front.hpp"
#include "starter/starter.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args = tavro::config::ProcessArguments(argc, argv);
  if (const tavro::config::CommandLine line = tavro::config::GetCommandLine(args); line.check) {
    return tavro::main::RunCheck(line, {"mix_console", false, true, true},
                                 {tavro::main::CardReaderChecks(), tavro::main::ScannerChecks()});
  }
  const tavro::main::Device device = tavro::main::MakeMix();
  tavro::starter::Start(device.handler, args, tavro::main::ServeWeb(device.changes));
  return 0;
}

// The card reader and barcode scanner service as a console program.
#include "config/config.hpp"
#include "main/check.hpp"
#include "main/command_line.hpp"
#include "main/mix_device.hpp"
#include "main/web_front.hpp"
#include "starter/starter.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args = tavro::config::ProcessArguments(argc, argv);
  const auto line = tavro::main::CommandLineOf(args);
  if (!line) {
    return tavro::main::kBadCommandLine;
  }
  if (line->check) {
    return tavro::main::RunCheck(*line, {"mix_console", false, true, true},
                                 {tavro::main::CardReaderChecks(), tavro::main::ScannerChecks()});
  }
  const tavro::main::Device device = tavro::main::MakeMix();
  tavro::starter::Start(device.handler, line->confFilePath, tavro::main::ServeWeb(device.changes));
  return 0;
}

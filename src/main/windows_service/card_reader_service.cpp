// The card reader service as a system service.
#include "config/config.hpp"
#include "main/card_reader_device.hpp"
#include "main/check.hpp"
#include "main/web_front.hpp"
#include "windows_service/service.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args = tavro::config::ProcessArguments(argc, argv);
  if (const tavro::config::CommandLine line = tavro::config::GetCommandLine(args); line.check) {
    return tavro::main::RunCheck(line, {"card_reader_service", true, true, false},
                                 {tavro::main::CardReaderChecks()});
  }
  const std::string text = "Card reader extencion";
  const tavro::main::Device device = tavro::main::MakeCardReader();
  tavro::windows_service::Start({text, text, text}, device.handler, args,
                                tavro::main::ServeWeb(device.changes),
                                tavro::windows_service::wrapper::New);
}

// The card reader service as a system service.
#include "card_reader/card_reader.hpp"
#include "config/config.hpp"
#include "main/web_front.hpp"
#include "windows_service/service.hpp"

int main(int argc, char** argv) {
  const std::string text = "Card reader extencion";
  // Binds the system's PC/SC library now, so that a missing one ends the
  // program at once.
  tavro::card_reader::CardReaderHandler handler;
  tavro::windows_service::Start({text, text, text}, handler,
                                tavro::config::ProcessArguments(argc, argv), tavro::main::ServeWeb,
                                tavro::windows_service::wrapper::New);
}

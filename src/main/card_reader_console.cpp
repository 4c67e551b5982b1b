// The card reader service as a console program.
#include "card_reader/card_reader.hpp"
#include "config/config.hpp"
#include "main/web_front.hpp"
#include "starter/starter.hpp"

int main(int argc, char** argv) {
  // Binds the system's PC/SC library now, so that a missing one ends the
  // program at once.
  tavro::card_reader::CardReaderHandler handler;
  tavro::starter::Start(handler, tavro::config::ProcessArguments(argc, argv),
                        tavro::main::ServeWeb);
  return 0;
}

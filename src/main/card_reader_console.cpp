// The card reader service as a console program.
#include "card_reader/card_reader.hpp"
#include "config/config.hpp"
#include "starter/starter.hpp"
#include "webserver/webserver.hpp"

int main(int argc, char** argv) {
  // Binds the system's PC/SC library now, so that a missing one ends the
  // program at once.
  tavro::card_reader::CardReaderHandler handler;
  tavro::starter::Start(handler, tavro::config::ProcessArguments(argc, argv),
                        tavro::webserver::Init);
  return 0;
}

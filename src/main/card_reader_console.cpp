// The card reader service as a console program.
#include "config/config.hpp"
#include "main/card_reader_device.hpp"
#include "main/web_front.hpp"
#include "starter/starter.hpp"

int main(int argc, char** argv) {
  tavro::api::Handler& handler = tavro::main::MakeCardReader();
  tavro::starter::Start(handler, tavro::config::ProcessArguments(argc, argv),
                        tavro::main::ServeWeb);
  return 0;
}

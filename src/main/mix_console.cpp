// The card reader and barcode scanner service as a console program.
#include "config/config.hpp"
#include "main/mix_device.hpp"
#include "main/web_front.hpp"
#include "starter/starter.hpp"

int main(int argc, char** argv) {
  tavro::api::Handler& handler = tavro::main::MakeMix();
  tavro::starter::Start(handler, tavro::config::ProcessArguments(argc, argv),
                        tavro::main::ServeWeb);
  return 0;
}

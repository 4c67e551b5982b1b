// The card reader and barcode scanner service as a console program.
#include "config/config.hpp"
#include "main/mix_device.hpp"
#include "main/web_front.hpp"
#include "starter/starter.hpp"

int main(int argc, char** argv) {
  const tavro::main::Device device = tavro::main::MakeMix();
  tavro::starter::Start(device.handler, tavro::config::ProcessArguments(argc, argv),
                        tavro::main::ServeWeb(device.changes));
  return 0;
}

// The barcode scanner service as a console program.
#include "config/config.hpp"
#include "scanner/scanner.hpp"
#include "starter/starter.hpp"
#include "webserver/webserver.hpp"

int main(int argc, char** argv) {
  tavro::scanner::BarcodeScannerHandler handler;
  tavro::starter::Start(handler, tavro::config::ProcessArguments(argc, argv),
                        tavro::webserver::Init);
  return 0;
}

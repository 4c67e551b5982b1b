// The barcode scanner service as a console program.
#include "config/config.hpp"
#include "main/web_front.hpp"
#include "scanner/scanner.hpp"
#include "starter/starter.hpp"

int main(int argc, char** argv) {
  tavro::scanner::BarcodeScannerHandler handler;
  tavro::starter::Start(handler, tavro::config::ProcessArguments(argc, argv),
                        tavro::main::ServeWeb);
  return 0;
}

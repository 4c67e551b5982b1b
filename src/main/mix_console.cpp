// The card reader and barcode scanner service as a console program.
#include "card_reader/card_reader.hpp"
#include "config/config.hpp"
#include "main/web_front.hpp"
#include "mix/mix.hpp"
#include "scanner/scanner.hpp"
#include "starter/starter.hpp"

int main(int argc, char** argv) {
  tavro::card_reader::CardReaderHandler cardReader;
  tavro::scanner::BarcodeScannerHandler scanner;
  tavro::mix::MixScannerHandler handler(cardReader, scanner);
  tavro::starter::Start(handler, tavro::config::ProcessArguments(argc, argv),
                        tavro::main::ServeWeb);
  return 0;
}

// The card reader and barcode scanner service as a system service.
#include "card_reader/card_reader.hpp"
#include "config/config.hpp"
#include "main/web_front.hpp"
#include "mix/mix.hpp"
#include "scanner/scanner.hpp"
#include "windows_service/service.hpp"

int main(int argc, char** argv) {
  const std::string text = "Card reader & barcode scanner extencion";
  tavro::card_reader::CardReaderHandler cardReader;
  tavro::scanner::BarcodeScannerHandler scanner;
  tavro::mix::MixScannerHandler handler(cardReader, scanner);
  tavro::windows_service::Start({text, text, text}, handler,
                                tavro::config::ProcessArguments(argc, argv), tavro::main::ServeWeb,
                                tavro::windows_service::wrapper::New);
}

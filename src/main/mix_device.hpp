#pragma once

#include "api/handler.hpp"
#include "main/card_reader_device.hpp"
#include "main/scanner_device.hpp"
#include "mix/mix.hpp"

namespace tavro::main {

// The combined handler over the card reader's and the scanner's, made once
// by the entry point and, like them, never destroyed.
inline api::Handler& MakeMix() {
  api::Handler& cardReader = MakeCardReader();
  api::Handler& scanner = MakeScanner();
  return *new mix::MixScannerHandler(cardReader, scanner);
}

}  // namespace tavro::main

#pragma once

#include "api/change_feed.hpp"
#include "main/card_reader_device.hpp"
#include "main/device.hpp"
#include "main/scanner_device.hpp"
#include "mix/mix.hpp"

namespace tavro::main {

// The card reader and the scanner together, made once by the entry point
// and, like them, never destroyed; a change of either is a change.
inline Device MakeMix() {
  const Device cardReader = MakeCardReader();
  const Device scanner = MakeScanner();
  auto* const handler = new mix::MixScannerHandler(cardReader.handler, scanner.handler);
  auto* const changes = new api::JoinedFeeds(cardReader.changes, scanner.changes);
  return {*handler, *changes};
}

}  // namespace tavro::main

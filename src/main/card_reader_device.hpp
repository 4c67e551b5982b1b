#pragma once

#include "api/handler.hpp"
#include "card_reader/card_reader.hpp"
#include "card_reader/pcsc.hpp"
#include "log/log.hpp"

namespace tavro::main {

// The card reader's handler over the system's PC/SC library, made once by
// the entry point. The library is bound now, so that a missing one ends the
// program at once. Never destroyed: request threads use it until the
// process ends.
inline api::Handler& MakeCardReader() {
  auto api = card_reader::pcsc::LoadSystemApi();
  if (!api) {
    log::Fatal("PC/SC library error: " + api.error().message);
  }
  auto* const context = new card_reader::PcscContext(**api);
  return *new card_reader::CardReaderHandler(*context);
}

}  // namespace tavro::main

#pragma once

#include "card_reader/card_reader.hpp"
#include "card_reader/card_watcher.hpp"
#include "card_reader/pcsc.hpp"
#include "check/card_reader/card_reader_check.hpp"
#include "check/check.hpp"
#include "log/log.hpp"
#include "main/device.hpp"
#include "os/steady_time.hpp"

namespace tavro::main {

// The card reader over the system's PC/SC library, made once by the entry
// point. The library is bound now, so that a missing one ends the program
// at once. Never destroyed: request threads and the watcher use it until
// the process ends.
inline Device MakeCardReader() {
  auto api = card_reader::pcsc::LoadSystemApi();
  if (!api) {
    log::Fatal("PC/SC library error: " + api.error().message);
  }
  auto* const context = new card_reader::PcscContext(**api, os::RealSteadyTime());
  auto* const watcher = new card_reader::CardWatcher(**api, card_reader::CardWatcher::RealPause);
  auto* const handler = new card_reader::CardReaderHandler(*context, *watcher);
  return {*handler, *handler};
}

// The card reader's checks of -check, over the system's PC/SC library and the
// steady clock. The check binds the library itself: where the program ends
// at once without it, the check says so and goes on.
inline check::Check CardReaderChecks() {
  return [](const check::Context& context) {
    return check::card_reader::CheckCardReader(
        context, {.bind =
                      [] {
                        // Bound for the rest of the process, as the program binds it (a
                        // PC/SC library is never unloaded), and kept here, where the
                        // leak checker sees it held.
                        static const model::Result<card_reader::pcsc::Api*> bound =
                            card_reader::pcsc::LoadSystemApi();
                        return bound;
                      },
                  .time = os::RealSteadyTime(),
                  .service = check::RealServiceFront()});
  };
}

}  // namespace tavro::main

#pragma once

#include "api/handler.hpp"
#include "scanner/scanner.hpp"

namespace tavro::main {

// The scanner's handler over the real serial port and clock, made once by
// the entry point. Never destroyed: the reader's thread and the request
// threads use it until the process ends.
inline api::Handler& MakeScanner() {
  auto* const acquisition =
      new scanner::Acquisition(scanner::OpenSerialPort, scanner::RealSteadyTime());
  return *new scanner::BarcodeScannerHandler(*acquisition);
}

}  // namespace tavro::main

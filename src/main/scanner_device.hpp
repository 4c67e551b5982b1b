#pragma once

#include "main/device.hpp"
#include "scanner/scanner.hpp"

namespace tavro::main {

// The scanner over the real serial port and clock, made once by the entry
// point. Never destroyed: the reader's thread and the request threads use
// it until the process ends.
inline Device MakeScanner() {
  auto* const acquisition =
      new scanner::Acquisition(scanner::OpenSerialPort, scanner::RealSteadyTime());
  auto* const handler = new scanner::BarcodeScannerHandler(*acquisition);
  return {*handler, *handler};
}

}  // namespace tavro::main

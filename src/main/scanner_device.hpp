#pragma once

#include "main/device.hpp"
#include "scanner/scanner.hpp"

namespace tavro::main {

// The scanner over the real serial port and clock, made once by the entry
// point. Never destroyed: request threads use it until the process ends
// (its Destroy stops the reader's thread).
inline Device MakeScanner() {
  auto* const acquisition =
      new scanner::Acquisition(scanner::OpenSerialPort, scanner::RealSteadyTime());
  auto* const handler = new scanner::BarcodeScannerHandler(*acquisition);
  return {*handler, *handler};
}

}  // namespace tavro::main

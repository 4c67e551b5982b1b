#pragma once

#include <cstdio>
#include <string>

#include "check/check.hpp"
#include "check/scanner/scanner_check.hpp"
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

// The scanner's checks of -check, over the machine's ports, the program's own
// serial opener and the steady clock. The request for a scan goes to
// standard error: standard output is the report's.
inline check::Check ScannerChecks() {
  return [](const check::Context& context) {
    return check::scanner::CheckScanner(context, {.ports = check::scanner::RealPorts(),
                                                  .open = scanner::OpenSerialPort,
                                                  .time = scanner::RealSteadyTime(),
                                                  .prompt = [](const std::string& text) {
                                                    std::fprintf(stderr, "%s\n", text.c_str());
                                                    std::fflush(stderr);
                                                  }});
  };
}

}  // namespace tavro::main

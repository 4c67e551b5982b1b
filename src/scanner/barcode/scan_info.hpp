#pragma once

#include <chrono>

#include "scanner/barcode/patient.hpp"

namespace tavro::scanner::barcode {

// The latest decoded scan and when it was decoded (on the steady clock, so
// that setting the wall clock cannot stretch or cut the serving window).
struct ScanInfo {
  barcode::Patient Patient;
  std::chrono::steady_clock::time_point LastChange{};
};

}  // namespace tavro::scanner::barcode

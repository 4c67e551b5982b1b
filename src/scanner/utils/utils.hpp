#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "model/error.hpp"
#include "scanner/barcode/patient.hpp"

namespace tavro::scanner::utils {

enum class PolicyType : std::int32_t { UNKNOWN = 0, OMS10 = 1, OMS20 = 2, ENP = 3 };

// The 6-bit character code of the name field: space . - ‘ digits, the
// Cyrillic capitals (Ь before Ъ and Ы), sixteen '*' and '|' as separator.
extern const std::array<char32_t, 64> Chars;

// Exactly 16 bytes are ENP whatever they hold; otherwise byte 0 tells: 1 is
// OMS10, 2 is OMS20.
PolicyType GetPolicyType(std::span<const std::uint8_t> data);

// The layout of the barcode's format: all zero for ENP, the error
// "Unknown policy type" for anything else that is not OMS10 or OMS20.
tavro::model::Result<barcode::OMSScanParams> InitScanParams(std::span<const std::uint8_t> data);

barcode::OMSScanParams initOMS10params();
barcode::OMSScanParams initOMS20params();

}  // namespace tavro::scanner::utils

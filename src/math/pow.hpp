#pragma once

#include <cstdint>

namespace tavro::math {

// base raised to a non-negative power, by repeated squaring.
constexpr std::int64_t Pow(std::int64_t base, std::uint32_t exponent) {
  std::int64_t result = 1;
  while (exponent != 0) {
    if ((exponent & 1U) != 0) {
      result *= base;
    }
    exponent >>= 1U;
    if (exponent != 0) {
      base *= base;
    }
  }
  return result;
}

}  // namespace tavro::math

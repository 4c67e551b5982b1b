#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "text/hex.hpp"

namespace tavro::testing {

// "00 A4 04 0C" (spaces optional) as bytes, so that tables of APDUs and
// records read like the standards write them.
inline std::vector<std::uint8_t> FromHex(std::string_view hex) {
  const auto digit = [](char c) {
    const int value = text::HexValue(c);
    if (value < 0) {
      throw std::invalid_argument("not a hexadecimal digit: " + std::string(1, c));
    }
    return value;
  };
  std::vector<std::uint8_t> bytes;
  int high = -1;
  for (const char c : hex) {
    if (c == ' ') {
      continue;
    }
    if (high < 0) {
      high = digit(c);
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit(c)));
      high = -1;
    }
  }
  if (high >= 0) {
    throw std::invalid_argument("odd number of hexadecimal digits: " + std::string(hex));
  }
  return bytes;
}

// Bytes as upper-case hexadecimal pairs separated by spaces.
inline std::string ToHex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) {
    if (!out.empty()) {
      out += ' ';
    }
    out += text::kUpperHexDigits[b >> 4];
    out += text::kUpperHexDigits[b & 0x0F];
  }
  return out;
}

}  // namespace tavro::testing

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Hexadecimal digits, as wire formats, card fields and tests write them.
namespace tavro::text {

inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

// The value of a hexadecimal digit of either case, or -1.
constexpr int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Appends `byte` as lower-case hexadecimal: without a leading zero unless
// `pad` asks for two digits.
inline void AppendLowerHex(std::string& out, std::uint8_t byte, bool pad) {
  if (byte >= 0x10 || pad) {
    out += kLowerHexDigits[byte >> 4];
  }
  out += kLowerHexDigits[byte & 0x0F];
}

}  // namespace tavro::text

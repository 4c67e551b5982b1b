#include "card_reader/card_type/converters.hpp"

#include <cstddef>

#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace tavro::card_reader::card_type {
namespace {

using text::AppendLowerHex;

void AppendUpperHex(std::string& out, std::uint8_t byte) {
  out += text::kUpperHexDigits[byte >> 4];
  out += text::kUpperHexDigits[byte & 0x0F];
}

constexpr std::size_t kDateBytes = 4;

// Control bytes have no place in a name.
constexpr bool IsControl(std::uint8_t c) {
  return c < 0x20 || c == 0x7F;
}

// Windows-1251's bytes 80..BF; 0 for 98, which it leaves unassigned. C0..FF
// are А..я, 848 code points up.
constexpr char32_t kWindows1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0,      0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

}  // namespace

std::string convertAsciiBytesToString(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (const std::uint8_t c : b) {
    if (IsControl(c)) {
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c >= 0xC0) {
      text::AppendRune(out, c + ASCII_UNICODE_DIFFERENCE_FOR_RK_CARD);
    } else if (const char32_t rune = kWindows1251High[c - 0x80]; rune != 0) {
      text::AppendRune(out, rune);
    }
  }
  return out;
}

std::string convertByteToString(std::span<const std::uint8_t> b) {
  constexpr std::uint8_t kLead208 = 0xD0;
  constexpr std::uint8_t kLead209 = 0xD1;
  constexpr std::uint8_t kCapitalYo = 0x65;
  std::string out;
  out.reserve(b.size());
  std::uint8_t prefix = 0;
  for (const std::uint8_t c : b) {
    if (c == kLead208 || c == kLead209) {
      prefix = c;
    } else if (c == kCapitalYo) {
      text::AppendRune(out, U'\u0401');  // Ё
    } else if (IsControl(c)) {
      // dropped
    } else if (c < 0x80) {
      out += static_cast<char>(c);  // a hyphen, a space, a digit
    } else if (prefix == kLead208) {
      text::AppendRune(out, c + UTF8_UNICODE_DIFFERENCE_FOR_208);
    } else {
      text::AppendRune(out, c + UTF8_UNICODE_DIFFERENCE_FOR_209);
    }
  }
  return out;
}

std::string parseDate(std::span<const std::uint8_t> b) {
  if (b.size() < kDateBytes) {
    return {};
  }
  std::string out;
  AppendLowerHex(out, b[0], true);
  out += '.';
  AppendLowerHex(out, b[1], true);
  out += '.';
  AppendLowerHex(out, b[2], false);
  AppendLowerHex(out, b[3], true);
  return out;
}

std::string parsePolicyNumber(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  for (const std::uint8_t c : b) {
    if (c >= 0x10) {
      out += text::kLowerHexDigits[c & 0x0F];
    }
  }
  return out;
}

std::string parseKZNODate(std::span<const std::uint8_t> b) {
  if (b.size() < kDateBytes) {
    return {};
  }
  std::string out;
  AppendUpperHex(out, b[3]);
  out += '.';
  AppendUpperHex(out, b[2]);
  out += '.';
  AppendUpperHex(out, b[0]);
  AppendUpperHex(out, b[1]);
  return out;
}

}  // namespace tavro::card_reader::card_type

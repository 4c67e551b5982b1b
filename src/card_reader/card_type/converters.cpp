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

}  // namespace

std::string convertAsciiBytesToString(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (const std::uint8_t c : b) {
    text::AppendRune(out, c + ASCII_UNICODE_DIFFERENCE_FOR_RK_CARD);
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

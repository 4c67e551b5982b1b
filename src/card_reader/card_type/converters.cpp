#include "card_reader/card_type/converters.hpp"

#include <cstddef>

#include "text/utf8.hpp"

namespace tavro::card_reader::card_type {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// The byte in lower-case hexadecimal without a leading zero, padded to two
// characters when asked.
void AppendHex(std::string& out, std::uint8_t byte, bool pad) {
  if (byte >= 0x10 || pad) {
    out += kLowerHex[byte >> 4];
  }
  out += kLowerHex[byte & 0x0F];
}

void AppendUpperHex(std::string& out, std::uint8_t byte) {
  out += kUpperHex[byte >> 4];
  out += kUpperHex[byte & 0x0F];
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
  AppendHex(out, b[0], true);
  out += '.';
  AppendHex(out, b[1], true);
  out += '.';
  AppendHex(out, b[2], false);
  AppendHex(out, b[3], true);
  return out;
}

std::string parsePolicyNumber(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  for (const std::uint8_t c : b) {
    if (c >= 0x10) {
      out += kLowerHex[c & 0x0F];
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

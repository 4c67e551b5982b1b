#include "log/quote.hpp"

#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace tavro::log {
namespace {

void AppendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(text::kLowerHexDigits[(value >> shift) & 0xF]);
  }
}

void AppendEscaped(std::string& out, char32_t rune) {
  if (rune == '"' || rune == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(rune));
    return;
  }
  if (text::IsPrint(rune)) {
    text::AppendRune(out, rune);
    return;
  }
  switch (rune) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (rune < ' ' || rune == 0x7F) {
    out.append("\\x");
    AppendHex(out, rune, 2);
  } else if (rune < 0x10000) {
    out.append("\\u");
    AppendHex(out, rune, 4);
  } else {
    out.append("\\U");
    AppendHex(out, rune, 8);
  }
}

}  // namespace

std::string Quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  while (!value.empty()) {
    const text::DecodedRune d = text::DecodeRune(value);
    if (d.valid) {
      AppendEscaped(out, d.rune);
    } else {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(value.front()), 2);
    }
    value.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

}  // namespace tavro::log

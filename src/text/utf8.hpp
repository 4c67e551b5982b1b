#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;     // kReplacementChar when !valid
  std::size_t size;  // bytes taken from the input, 1 for an invalid byte
  bool valid;
};

// Decodes the code point at the front of a non-empty `s`. Overlong forms,
// surrogates, values past U+10FFFF and truncated sequences are invalid, and
// then only their first byte is taken, so every byte that is not part of a
// valid sequence is reported on its own.
constexpr DecodedRune DecodeRune(std::string_view s) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  constexpr DecodedRune kInvalid{kReplacementChar, 1, false};
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    return {b0, 1, true};
  }
  if (b0 < 0xC2) {
    return kInvalid;  // continuation byte, or lead of an overlong 2-byte form
  }
  if (b0 < 0xE0) {
    if (!cont(1)) {
      return kInvalid;
    }
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (byte(1) & 0x3F)), 2, true};
  }
  if (b0 < 0xF0) {
    // E0 needs A0..BF (no overlong), ED needs 80..9F (no surrogates).
    if (!cont(1) || !cont(2) || (b0 == 0xE0 && byte(1) < 0xA0) || (b0 == 0xED && byte(1) > 0x9F)) {
      return kInvalid;
    }
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F)), 3,
            true};
  }
  if (b0 < 0xF5) {
    // F0 needs 90..BF (no overlong), F4 needs 80..8F (not past U+10FFFF).
    if (!cont(1) || !cont(2) || !cont(3) || (b0 == 0xF0 && byte(1) < 0x90) ||
        (b0 == 0xF4 && byte(1) > 0x8F)) {
      return kInvalid;
    }
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (byte(1) & 0x3F) << 12 |
                                  (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F)),
            4, true};
  }
  return kInvalid;
}

// Appends the UTF-8 form of a valid code point.
void AppendRune(std::string& out, char32_t rune);

// `s` with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// Letters, marks, numbers, punctuation, symbols (Unicode 15.0) and U+0020.
bool IsPrint(char32_t rune) noexcept;

}  // namespace tavro::text

#pragma once

#include <cstdint>
#include <span>
#include <string>

// Converters from the bytes of a card's tags to the texts of a Policy. All
// texts come out as UTF-8; none of these can fail.
namespace tavro::card_reader::card_type {

// Code-point offsets: Windows-1251 Cyrillic to Unicode, and the continuation
// byte of a two-byte UTF-8 Cyrillic letter after lead byte D0 or D1.
inline constexpr char32_t ASCII_UNICODE_DIFFERENCE_FOR_RK_CARD = 848;
inline constexpr char32_t UTF8_UNICODE_DIFFERENCE_FOR_208 = 896;
inline constexpr char32_t UTF8_UNICODE_DIFFERENCE_FOR_209 = 960;

// Windows-1251: 20..7E as ASCII, the letters C0..FF as А..я (848 code points
// up), 80..BF by the code page's table (A8 Ё, B8 ё, B9 №...); control bytes
// and the unassigned 98 are dropped.
std::string convertAsciiBytesToString(std::span<const std::uint8_t> b);

// UTF-8 Cyrillic read with a remembered lead byte: D0 or D1 sets it and
// writes nothing, 65 is Ё whatever it is, other bytes 20..7E stand as they
// are (a hyphen, a space), control bytes are dropped, and every other byte is
// moved by 896 after D0 and by 960 otherwise. The lead byte stays until the
// next one.
std::string convertByteToString(std::span<const std::uint8_t> b);

// The first four bytes as D.M.CY: each in lower-case hexadecimal, bytes 0, 1
// and 3 padded to two characters, byte 2 not ("05.11.1990" from BCD
// 05 11 19 90). Fewer than four bytes give an empty text.
std::string parseDate(std::span<const std::uint8_t> b);

// The low hexadecimal digit of every byte from 0x10 up; bytes below 0x10 give
// nothing. ASCII digits therefore come out as themselves.
std::string parsePolicyNumber(std::span<const std::uint8_t> b);

// A date stored year first, bytes 0 1 2 3 as "%02X.%02X.%04X" of byte 3,
// byte 2 and bytes 0-1 ("15.03.1985" from BCD 19 85 03 15). Fewer than four
// bytes give an empty text.
std::string parseKZNODate(std::span<const std::uint8_t> b);

}  // namespace tavro::card_reader::card_type

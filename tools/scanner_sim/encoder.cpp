#include "encoder.hpp"

#include <algorithm>
#include <charconv>

#include "scanner/utils/utils.hpp"
#include "text/utf8.hpp"

namespace tavro::tools {
namespace {

using namespace std::chrono;
using tavro::model::Fail;
using tavro::model::Result;

constexpr sys_days kDayZero = year{1900} / January / 1;

Result<std::uint16_t> DayCount(year_month_day date, std::string_view what) {
  if (!date.ok()) {
    return Fail(std::string(what) + " is not a date");
  }
  const auto count = (sys_days{date} - kDayZero).count();
  if (count < 0 || count > 0xFFFF) {
    return Fail(std::string(what) + " is outside 1900-01-01 … 2079-06-06");
  }
  return static_cast<std::uint16_t>(count);
}

Result<std::vector<std::uint8_t>> NameCodes(std::string_view name, std::size_t count) {
  std::vector<std::uint8_t> codes;
  while (!name.empty()) {
    const text::DecodedRune rune = text::DecodeRune(name);
    const auto& chars = scanner::utils::Chars;
    const auto found = std::find(chars.begin(), chars.end(), rune.rune);
    if (!rune.valid || found == chars.end()) {
      return Fail("no code for \"" + std::string(name.substr(0, rune.size)) + "\" in the name");
    }
    codes.push_back(static_cast<std::uint8_t>(found - chars.begin()));
    name.remove_prefix(rune.size);
  }
  if (codes.size() > count) {
    return Fail("the name has " + std::to_string(codes.size()) + " characters, at most " +
                std::to_string(count) + " fit");
  }
  codes.resize(count, 0);  // padded with spaces
  return codes;
}

// Packs 6-bit codes into bytes, most significant bit first.
std::vector<std::uint8_t> Pack(const std::vector<std::uint8_t>& codes) {
  std::vector<std::uint8_t> bytes(codes.size() * 6 / 8, 0);
  std::size_t bit = 0;
  for (const std::uint8_t code : codes) {
    for (int i = 5; i >= 0; --i, ++bit) {
      if (((code >> i) & 1U) != 0) {
        bytes[bit / 8] |= static_cast<std::uint8_t>(0x80U >> (bit % 8));
      }
    }
  }
  return bytes;
}

Result<std::vector<std::uint8_t>> EncodeOms(const BarcodeFields& fields, std::uint8_t format,
                                            std::size_t nameBytes, bool reversed) {
  std::uint64_t number = 0;
  const auto [end, ec] =
      std::from_chars(fields.number.data(), fields.number.data() + fields.number.size(), number);
  if (fields.number.empty() || ec != std::errc() ||
      end != fields.number.data() + fields.number.size() || number >= (1ULL << 56)) {
    return Fail("the policy number must be decimal digits below 2^56");
  }
  auto codes = NameCodes(fields.fullName, nameBytes * 8 / 6);
  if (!codes) {
    return std::unexpected(codes.error());
  }
  auto birth = DayCount(fields.birth, "the birth date");
  if (!birth) {
    return std::unexpected(birth.error());
  }
  std::uint16_t expiry = 0;  // a first byte of 0: never expires
  if (fields.expiry) {
    auto days = DayCount(*fields.expiry, "the expiry date");
    if (!days) {
      return std::unexpected(days.error());
    }
    if (*days < 0x100) {
      return Fail("an expiry date before 1900-09-14 reads as \"does not expire\"");
    }
    expiry = *days;
  }
  std::vector<std::uint8_t> out = {format, 0};
  for (int shift = 48; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(number >> shift));
  }
  std::vector<std::uint8_t> name = Pack(*codes);
  if (reversed) {
    std::reverse(name.begin(), name.end());
  }
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(fields.gender);
  out.push_back(static_cast<std::uint8_t>(*birth >> 8));
  out.push_back(static_cast<std::uint8_t>(*birth & 0xFF));
  out.push_back(static_cast<std::uint8_t>(expiry >> 8));
  out.push_back(static_cast<std::uint8_t>(expiry & 0xFF));
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> EncodeOms10(const BarcodeFields& fields) {
  return EncodeOms(fields, 1, 42, /*reversed=*/true);
}

Result<std::vector<std::uint8_t>> EncodeOms20(const BarcodeFields& fields) {
  return EncodeOms(fields, 2, 51, /*reversed=*/false);
}

Result<std::vector<std::uint8_t>> EncodeEnp(std::string_view number) {
  if (number.size() != 16) {
    return Fail("an ENP number has exactly 16 characters");
  }
  return std::vector<std::uint8_t>(number.begin(), number.end());
}

std::optional<year_month_day> ParseDate(std::string_view text) {
  int y = 0;
  unsigned m = 0;
  unsigned d = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
      std::from_chars(text.data(), text.data() + 4, y).ptr != text.data() + 4 ||
      std::from_chars(text.data() + 5, text.data() + 7, m).ptr != text.data() + 7 ||
      std::from_chars(text.data() + 8, text.data() + 10, d).ptr != text.data() + 10) {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{m}, day{d}};
  return date.ok() ? std::optional(date) : std::nullopt;
}

}  // namespace tavro::tools

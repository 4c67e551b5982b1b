#include "text/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace tavro::text {
namespace {

struct Range {
  std::uint32_t lo;
  std::uint32_t hi;
};

constexpr Range kPrintable[] = {
#include "text/printable_table.inc"
};

}  // namespace

void AppendRune(std::string& out, char32_t rune) {
  const auto put = [&](std::uint32_t v) { out.push_back(static_cast<char>(v)); };
  const auto r = static_cast<std::uint32_t>(rune);
  if (r < 0x80) {
    put(r);
  } else if (r < 0x800) {
    put(0xC0 | r >> 6);
    put(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    put(0xE0 | r >> 12);
    put(0x80 | (r >> 6 & 0x3F));
    put(0x80 | (r & 0x3F));
  } else {
    put(0xF0 | r >> 18);
    put(0x80 | (r >> 12 & 0x3F));
    put(0x80 | (r >> 6 & 0x3F));
    put(0x80 | (r & 0x3F));
  }
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.valid) {
      out.append(s.substr(0, d.size));
    } else {
      AppendRune(out, kReplacementChar);
    }
    s.remove_prefix(d.size);
  }
  return out;
}

bool IsPrint(char32_t rune) noexcept {
  const auto r = static_cast<std::uint32_t>(rune);
  if (r < 0x80) {
    return r >= 0x20 && r < 0x7F;
  }
  const auto* it =
      std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                       [](std::uint32_t v, const Range& range) { return v < range.lo; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

}  // namespace tavro::text

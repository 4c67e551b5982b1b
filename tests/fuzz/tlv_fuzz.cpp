// Card data as a card answers it: one level of BER-TLV.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "card_reader/tlv/tlv.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto map = tavro::card_reader::tlv::Parse(input);
  if (!map) {
    FUZZ_CHECK(map.error().message.starts_with("TLV Invalid: "));
    return 0;
  }
  FUZZ_CHECK(size > 0 || map->empty());
  std::size_t total = 0;
  for (const auto& [key, value] : *map) {
    // One or two bytes, each in lower-case hexadecimal without a leading zero.
    FUZZ_CHECK(!key.empty() && key.size() <= 4);
    FUZZ_CHECK(std::ranges::all_of(
        key, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    // Every value is a run of the input, and each takes at least two bytes
    // of tag and length besides.
    FUZZ_CHECK(std::ranges::search(input, value).size() == value.size());
    total += value.size() + 2;
  }
  FUZZ_CHECK(total <= size);
  return 0;
}

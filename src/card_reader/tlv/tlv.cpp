#include "card_reader/tlv/tlv.hpp"

#include <algorithm>
#include <cstddef>

#include "text/hex.hpp"

namespace tavro::card_reader::tlv {
namespace {

// The long length form with one length byte: the only long form the cards use.
constexpr std::uint8_t kLengthInNextByte = 0x81;

void AppendKey(std::string& key, std::uint8_t byte) {
  text::AppendLowerHex(key, byte, false);
}

std::unexpected<model::Error> Missing(std::string_view what, std::size_t offset,
                                      const std::string& key) {
  return model::Fail("TLV Invalid: the data ends at byte " + std::to_string(offset) +
                     ", where the " + std::string(what) + " of tag " + key + " should be");
}

}  // namespace

model::Result<TlvMap> Parse(OptionalBytes tlv) {
  if (!tlv) {
    return model::Fail("TLV Invalid: null");
  }
  const std::span<const std::uint8_t> data = *tlv;
  TlvMap map;
  std::size_t i = 0;
  while (i < data.size()) {
    std::string key;
    AppendKey(key, data[i]);
    if ((data[i] & 0x1F) == 0x1F) {
      if (++i == data.size()) {
        return Missing("second byte", i, key);
      }
      AppendKey(key, data[i]);
    }
    if (i + 1 >= data.size()) {
      return Missing("length byte", i + 1, key);
    }
    std::size_t length = data[i + 1];
    std::size_t begin = i + 2;
    if (length == kLengthInNextByte) {
      if (i + 2 >= data.size()) {
        return Missing("length after 81", i + 2, key);
      }
      length = data[i + 2];
      begin = i + 3;
    }
    const std::size_t end = std::min(begin + length, data.size());
    map.insert_or_assign(std::move(key), Bytes(data.begin() + static_cast<std::ptrdiff_t>(begin),
                                               data.begin() + static_cast<std::ptrdiff_t>(end)));
    i = end;
  }
  return map;
}

OptionalBytes Find(const TlvMap& map, std::string_view key) {
  const auto it = map.find(std::string(key));
  if (it == map.end()) {
    return std::nullopt;
  }
  return std::span<const std::uint8_t>(it->second);
}

}  // namespace tavro::card_reader::tlv

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/error.hpp"

// One level of a BER-TLV structure as the policy cards store it.
namespace tavro::card_reader::tlv {

using Bytes = std::vector<std::uint8_t>;

// Bytes that may be absent: a lookup of a tag the map lacks gives nullopt,
// a tag of length 0 a present, empty span.
using OptionalBytes = std::optional<std::span<const std::uint8_t>>;

// Tag key to value. The values are copies, so a map never refers into the
// input it came from.
using TlvMap = std::unordered_map<std::string, Bytes>;

// Splits one level of `tlv` into its tags. Keys are each tag byte in
// lower-case hexadecimal without leading zeros ("5f21", "df5", "90"); a tag
// whose first byte has the low five bits set has a second byte. Lengths are
// the short form, 0x81 LL, or any other length byte taken as the length
// itself; a value that runs past the end is cut there, and the last of
// repeated tags wins. Absent input fails with "TLV Invalid: null", empty
// input gives an empty map, and input that ends inside a tag or its length
// fails naming what is missing and where.
model::Result<TlvMap> Parse(OptionalBytes tlv);

// The value of `key`, or nullopt when the map does not hold it.
OptionalBytes Find(const TlvMap& map, std::string_view key);

}  // namespace tavro::card_reader::tlv

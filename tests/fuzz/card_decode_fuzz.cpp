// Card data as the dispatcher decodes it. The first byte picks the card type
// (or a name that is not registered); the rest is the data.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "card_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view name = tavro::fuzz::CardTypeName(data[0]);
  const tavro::card_reader::card_type::CardDataMap cards{
      {std::string(name), tavro::card_reader::card_type::Bytes(data + 1, data + size)}};
  tavro::fuzz::CheckDecoded(name, tavro::card_reader::card_type::Decode(cards));
  return 0;
}

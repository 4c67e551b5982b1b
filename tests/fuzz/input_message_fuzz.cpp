// A message a page sends on its WebSocket.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "model/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto message = tavro::model::ParseInputMessage(text);
  if (!message) {
    FUZZ_CHECK(!message.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(message->String() == "Type - " + message->Type);
  return 0;
}

/*
 * Reads a page's message by pointing a one-member schema at a local InputMessage, which the JSON
 * decoder fills in place.
 */
#include "model/messages.hpp"

#include "model/json_decode.hpp"

namespace tavro::model {

Result<InputMessage> ParseInputMessage(std::string_view text) {
  InputMessage message;
  // A null "type" leaves Type empty and is no error.
  const json::Member members[] = {{"type", &message.Type}};
  if (auto decoded = json::DecodeObject(text, json::ObjectSchema{members}); !decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  return message;
}

}  // namespace tavro::model

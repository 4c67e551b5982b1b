#pragma once

#include <string>
#include <vector>

#include "model/error.hpp"
#include "model/policy.hpp"
#include "model/reader.hpp"

namespace tavro::model {

// Announces the device list to a WebSocket page.
struct CardReaders {
  std::string Type = "readers";
  std::vector<Reader> Data;
};

// Pushes a patient record to a WebSocket page.
struct CardData {
  std::string Type = "data";
  Policy Data;
};

// A message from a WebSocket page; only "type" is read.
struct InputMessage {
  std::string Type;

  std::string String() const { return "Type - " + Type; }
};

// Reads the first JSON value of `text` as an InputMessage: keys match without
// regard to case, unknown members are ignored, and a "type" that is not a
// text is an error.
Result<InputMessage> ParseInputMessage(std::string_view text);

}  // namespace tavro::model

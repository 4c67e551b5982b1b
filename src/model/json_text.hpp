#pragma once

#include <span>
#include <string>
#include <string_view>

#include "model/messages.hpp"
#include "model/policy.hpp"
#include "model/reader.hpp"

// The JSON text that pages receive. Its exact form is part of the wire
// format: members in declaration order and always present, no spaces, and the
// escaping below, which no general-purpose library writes exactly.
namespace tavro::model::json {

// Appends `text` as a JSON string: `"` and `\` escaped, \n \r \t, other
// controls as \u00xx, < > & as \u003c \u003e \u0026, U+2028/U+2029 escaped,
// each byte outside valid UTF-8 as \ufffd, all other characters unescaped.
void AppendString(std::string& out, std::string_view text);

void Append(std::string& out, const Policy& policy);
void Append(std::string& out, const Reader& reader);
void Append(std::string& out, std::span<const Reader> readers);
void Append(std::string& out, const CardReaders& message);
void Append(std::string& out, const CardData& message);

template <typename T>
std::string ToJson(const T& value) {
  std::string out;
  Append(out, value);
  return out;
}

}  // namespace tavro::model::json

#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "model/error.hpp"

// Decoding of JSON objects into records, with the rules our inputs (the
// configuration file, WebSocket messages) are read by: only the first JSON
// value counts, member names match without regard to ASCII case, unknown
// members are ignored, a later duplicate wins, null leaves a field unchanged,
// and a value of the wrong kind is an error naming the field. Syntax errors
// take precedence over type errors, and the first type error is reported.
namespace tavro::model::json {

struct ObjectSchema;

// One known member of an object and where its value goes.
struct Member {
  std::string_view key;
  std::variant<bool*, std::int32_t*, std::string*, const ObjectSchema*> target;
};

struct ObjectSchema {
  std::span<const Member> members;
};

// Decodes the first JSON value of a stream of pieces into the targets of a schema.
class ObjectDecoder {
 public:
  explicit ObjectDecoder(const ObjectSchema& schema);
  ~ObjectDecoder();
  ObjectDecoder(const ObjectDecoder&) = delete;
  ObjectDecoder& operator=(const ObjectDecoder&) = delete;

  // Takes the next piece of input. True once the first value is complete;
  // the rest of the input is then never examined.
  Result<bool> Write(std::string_view piece);

  // Ends the input; the value must be complete by now.
  Status Finish();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes the first JSON value of `text`.
Status DecodeObject(std::string_view text, const ObjectSchema& schema);

}  // namespace tavro::model::json

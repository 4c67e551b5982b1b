#include "model/json_decode.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace tavro::model::json {
namespace {

namespace bj = boost::json;

enum class Kind { Null, Boolean, Number, String, Array, Object };

std::string_view FoundName(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return "a boolean";
    case Kind::Number:
      return "a number";
    case Kind::String:
      return "a string";
    case Kind::Array:
      return "an array";
    case Kind::Object:
      break;
  }
  return "an object";
}

std::string_view ExpectedName(const Member& member) {
  constexpr std::string_view kNames[] = {"a boolean", "an integer", "a string", "an object"};
  return kNames[member.target.index()];
}

constexpr char ToLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) {
      return false;
    }
  }
  return true;
}

// Turns parse events into assignments to the schema's targets.
class SaxHandler {
 public:
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

  explicit SaxHandler(const ObjectSchema& schema) : root_(&schema) {}

  const std::optional<Error>& TypeError() const { return typeError_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) {
    const ObjectSchema* schema = nullptr;
    if (atRoot_) {
      schema = root_;
    } else if (slot_ != nullptr) {
      if (const auto* nested = std::get_if<const ObjectSchema*>(&slot_->target)) {
        schema = *nested;
      } else {
        Mismatch(Kind::Object);
      }
    }
    frames_.push_back({schema, schema != nullptr ? std::move(slotPath_) : std::string()});
    ValueDone();
    return true;
  }

  bool on_object_end(std::size_t, bj::error_code&) {
    frames_.pop_back();
    return true;
  }

  bool on_array_begin(bj::error_code&) {
    Mismatch(Kind::Array);
    frames_.push_back({nullptr, {}});
    ValueDone();
    return true;
  }

  bool on_array_end(std::size_t, bj::error_code&) {
    frames_.pop_back();
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }

  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    const Frame& frame = frames_.back();
    if (frame.schema != nullptr) {
      for (const Member& member : frame.schema->members) {
        if (EqualIgnoringCase(text_, member.key)) {
          slot_ = &member;
          slotPath_ = frame.path.empty() ? std::string(member.key)
                                         : frame.path + "." + std::string(member.key);
          break;
        }
      }
    }
    text_.clear();
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }

  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    if (auto* target = Target<std::string*>()) {
      *target = text::ToValidUtf8(text_);
    } else {
      Mismatch(Kind::String);
    }
    text_.clear();
    ValueDone();
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code&) { return OnNumber(s); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) { return OnNumber(s); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return OnNumber(s); }

  bool on_bool(bool value, bj::error_code&) {
    if (auto* target = Target<bool*>()) {
      *target = value;
    } else {
      Mismatch(Kind::Boolean);
    }
    ValueDone();
    return true;
  }

  bool on_null(bj::error_code&) {
    if (atRoot_) {
      Mismatch(Kind::Null);
    }
    ValueDone();  // null leaves a field as it was
    return true;
  }

  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  struct Frame {
    const ObjectSchema* schema;  // null: a container whose content is skipped
    std::string path;
  };

  template <typename T>
  T Target() const {
    if (slot_ == nullptr) {
      return nullptr;
    }
    const T* target = std::get_if<T>(&slot_->target);
    return target != nullptr ? *target : nullptr;
  }

  bool OnNumber(bj::string_view last) {
    text_.append(last.data(), last.size());
    if (auto* target = Target<std::int32_t*>()) {
      // The text decides, not the parsed value: 7e1 and 70000.0 are not integers.
      std::int32_t value = 0;
      const char* end = text_.data() + text_.size();
      if (text_.find_first_of(".eE") != std::string::npos) {
        Fail("field \"" + slotPath_ + "\": " + text_ + " is not an integer");
      } else if (auto r = std::from_chars(text_.data(), end, value); r.ec != std::errc()) {
        Fail("field \"" + slotPath_ + "\": " + text_ +
             " is outside the signed 32-bit integer range");
      } else {
        *target = value;
      }
    } else {
      Mismatch(Kind::Number);
    }
    text_.clear();
    ValueDone();
    return true;
  }

  void Mismatch(Kind found) {
    if (atRoot_) {
      Fail("the top-level JSON value must be an object, found " + std::string(FoundName(found)));
    } else if (slot_ != nullptr) {
      Fail("field \"" + slotPath_ + "\": expected " + std::string(ExpectedName(*slot_)) +
           ", found " + std::string(FoundName(found)));
    }
  }

  void Fail(std::string message) {
    if (!typeError_) {
      typeError_ = Error{std::move(message)};
    }
  }

  void ValueDone() {
    atRoot_ = false;
    slot_ = nullptr;
    slotPath_.clear();
  }

  const ObjectSchema* root_;
  bool atRoot_ = true;
  const Member* slot_ = nullptr;  // where the next value goes; null: skipped
  std::string slotPath_;
  std::vector<Frame> frames_;
  std::string text_;  // pieces of the current key, string or number
  std::optional<Error> typeError_;
};

bj::parse_options Options() {
  bj::parse_options options;
  options.max_depth = 1000;
  options.allow_invalid_utf8 = true;  // invalid bytes become U+FFFD in the values
  return options;
}

std::string Describe(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) {
    return std::string("'") + c + "'";
  }
  std::string out = "byte 0x";
  text::AppendLowerHex(out, byte, /*pad=*/true);
  return out;
}

}  // namespace

class ObjectDecoder::Impl {
 public:
  explicit Impl(const ObjectSchema& schema) : parser_(Options(), schema) {}

  Result<bool> Write(std::string_view piece, bool more) {
    bj::error_code ec;
    const std::size_t n = parser_.write_some(more, piece.data(), piece.size(), ec);
    const std::uint64_t offset = consumed_;
    Advance(piece.substr(0, n));
    if (ec) {
      return Fail(SyntaxMessage(ec, piece, n, offset + n));
    }
    if (!parser_.done()) {
      return false;
    }
    if (const auto& typeError = parser_.handler().TypeError()) {
      return std::unexpected(*typeError);
    }
    return true;
  }

 private:
  void Advance(std::string_view consumed) {
    consumed_ += consumed.size();
    for (const char c : consumed) {
      if (c == '\n') {
        ++line_;
        column_ = 1;
      } else {
        ++column_;
      }
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        lastSignificant_ = c;
      }
    }
  }

  std::string Position() const {
    return "line " + std::to_string(line_) + ", column " + std::to_string(column_);
  }

  std::string SyntaxMessage(const bj::error_code& ec, std::string_view piece, std::size_t n,
                            std::uint64_t offset) const {
    if (ec == bj::error::incomplete) {
      if (lastSignificant_ == 0) {
        return "unexpected end of JSON input: no value found";
      }
      return "unexpected end of JSON input at " + Position();
    }
    if (ec != bj::error::syntax || n >= piece.size()) {
      return ec.message() + " at " + Position();
    }
    const char c = piece[n];
    if (offset == 0 && piece.starts_with("\xEF\xBB\xBF")) {
      return "the text begins with a UTF-8 byte-order mark, which JSON does not allow";
    }
    std::string message = "invalid character " + Describe(c) + " at " + Position();
    if (c == '/') {
      message += " (comments are not allowed in JSON)";
    } else if ((c == '}' || c == ']') && lastSignificant_ == ',') {
      message += " (trailing comma)";
    }
    return message;
  }

  bj::basic_parser<SaxHandler> parser_;
  std::uint64_t consumed_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t column_ = 1;
  char lastSignificant_ = 0;
};

ObjectDecoder::ObjectDecoder(const ObjectSchema& schema) : impl_(std::make_unique<Impl>(schema)) {}

ObjectDecoder::~ObjectDecoder() = default;

Result<bool> ObjectDecoder::Write(std::string_view piece) {
  return impl_->Write(piece, true);
}

Status ObjectDecoder::Finish() {
  auto done = impl_->Write({}, false);
  if (!done) {
    return std::unexpected(done.error());
  }
  return {};
}

Status DecodeObject(std::string_view text, const ObjectSchema& schema) {
  ObjectDecoder decoder(schema);
  auto done = decoder.Write(text);
  if (!done) {
    return std::unexpected(done.error());
  }
  return *done ? Status() : decoder.Finish();
}

}  // namespace tavro::model::json

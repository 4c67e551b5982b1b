/*
 * Builds JSON by appending straight to the caller's string, so nested values need no temporary
 * strings and text already there stays. The record and message overloads write punctuation and
 * member names as fixed literals and pass each text value through AppendString, which does all the
 * escaping. A message overload writes the outer object and calls the record or list overload for
 * its data.
 */
#include "model/json_text.hpp"

#include <charconv>

#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace tavro::model::json {
namespace {

// Bytes that are written as they stand: printable ASCII except " \ < > &.
constexpr bool IsPlain(unsigned char c) {
  // Bytes from 0x80 up are not plain because they must first be decoded as UTF-8.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// The key goes out unescaped, so the literal must bring its own quotes and colon, and the brace or
// comma before them.
void AppendStringMember(std::string& out, std::string_view quotedKeyWithColon,
                        std::string_view value) {
  out.append(quotedKeyWithColon);
  AppendString(out, value);
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Copies the longest plain run in one append; the run is empty when two special characters
    // stand side by side.
    std::size_t plain = i;
    while (plain < text.size() && IsPlain(static_cast<unsigned char>(text[plain]))) {
      ++plain;
    }
    out.append(text.substr(i, plain - i));
    i = plain;
    if (i == text.size()) {
      break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:  // other controls and < > &
          out.append("\\u00");
          text::AppendLowerHex(out, c, /*pad=*/true);
      }
      ++i;
      continue;
    }
    const text::DecodedRune d = text::DecodeRune(text.substr(i));
    if (!d.valid) {
      out.append("\\ufffd");
    } else if (d.rune == 0x2028) {
      // JSON allows this character and U+2029 raw, but older JavaScript takes them for line ends
      // inside a string literal.
      out.append("\\u2028");
    } else if (d.rune == 0x2029) {
      out.append("\\u2029");
    } else {
      out.append(text.substr(i, d.size));
    }
    // The loop ends only if the size is at least 1, for invalid input too.
    i += d.size;
  }
  out.push_back('"');
}

void Append(std::string& out, const Policy& policy) {
  AppendStringMember(out, "{\"device\":", policy.Device);
  AppendStringMember(out, ",\"card\":", policy.Card);
  AppendStringMember(out, ",\"name\":", policy.Name);
  AppendStringMember(out, ",\"surname\":", policy.Surname);
  AppendStringMember(out, ",\"patronymic\":", policy.Patronymic);
  AppendStringMember(out, ",\"birthDate\":", policy.BirthDate);
  out.append(",\"gender\":");
  // Gender is a uint8_t, at most 255, so three digits always fit; to_chars writes no terminator,
  // hence the append up to its end pointer.
  char digits[4];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), policy.Gender).ptr;
  out.append(digits, end);
  AppendStringMember(out, ",\"policyType\":", policy.Type);
  AppendStringMember(out, ",\"policyNumber\":", policy.Number);
  AppendStringMember(out, ",\"policyIssueDate\":", policy.IssueDate);
  AppendStringMember(out, ",\"insuranceAccountNumber\":", policy.InsuranceNumber);
  out.push_back('}');
}

void Append(std::string& out, const Reader& reader) {
  AppendStringMember(out, "{\"name\":", reader.Name);
  out.append(reader.Card ? ",\"card\":true}" : ",\"card\":false}");
}

// An empty list gives [], and a comma goes before each element but the first.
void Append(std::string& out, std::span<const Reader> readers) {
  out.push_back('[');
  for (std::size_t i = 0; i < readers.size(); ++i) {
    if (i != 0) {
      out.push_back(',');
    }
    Append(out, readers[i]);
  }
  out.push_back(']');
}

void Append(std::string& out, const CardReaders& message) {
  AppendStringMember(out, "{\"type\":", message.Type);
  out.append(",\"data\":");
  Append(out, std::span<const Reader>(message.Data));
  out.push_back('}');
}

void Append(std::string& out, const CardData& message) {
  AppendStringMember(out, "{\"type\":", message.Type);
  out.append(",\"data\":");
  Append(out, message.Data);
  out.push_back('}');
}

}  // namespace tavro::model::json

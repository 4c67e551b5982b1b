#include "card_file.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include "text/hex.hpp"

namespace tavro::tools {
namespace {

std::string_view Trim(std::string_view s) {
  const auto begin = s.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) {
    return {};
  }
  return s.substr(begin, s.find_last_not_of(" \t\r") - begin + 1);
}

// The first word of `line` and the rest, trimmed.
std::pair<std::string_view, std::string_view> SplitWord(std::string_view line) {
  const auto space = line.find_first_of(" \t");
  if (space == std::string_view::npos) {
    return {line, {}};
  }
  return {line.substr(0, space), Trim(line.substr(space))};
}

model::Status AppendBytes(std::string_view hex, std::vector<std::uint8_t>& out) {
  while (!hex.empty()) {
    const auto [word, rest] = SplitWord(hex);
    if (word.size() != 2 || text::HexValue(word[0]) < 0 || text::HexValue(word[1]) < 0) {
      return model::Fail("not a byte in hexadecimal: \"" + std::string(word) + "\"");
    }
    out.push_back(
        static_cast<std::uint8_t>(text::HexValue(word[0]) << 4 | text::HexValue(word[1])));
    hex = rest;
  }
  return {};
}

model::Status SetField(model::Policy& policy, std::string_view key, std::string_view value) {
  const std::pair<std::string_view, std::string model::Policy::*> texts[] = {
      {"device", &model::Policy::Device},
      {"card", &model::Policy::Card},
      {"name", &model::Policy::Name},
      {"surname", &model::Policy::Surname},
      {"patronymic", &model::Policy::Patronymic},
      {"birthDate", &model::Policy::BirthDate},
      {"policyType", &model::Policy::Type},
      {"policyNumber", &model::Policy::Number},
      {"policyIssueDate", &model::Policy::IssueDate},
      {"insuranceAccountNumber", &model::Policy::InsuranceNumber},
  };
  for (const auto& [name, field] : texts) {
    if (name == key) {
      policy.*field = std::string(value);
      return {};
    }
  }
  if (key == "gender") {
    unsigned gender = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), gender);
    if (error != std::errc() || end != value.data() + value.size() || gender > 255) {
      return model::Fail("gender is not a number from 0 to 255: \"" + std::string(value) + "\"");
    }
    policy.Gender = static_cast<std::uint8_t>(gender);
    return {};
  }
  return model::Fail("no Policy field has the key \"" + std::string(key) + "\"");
}

}  // namespace

model::Result<CardFile> ParseCardFile(std::string_view text) {
  CardFile card;
  int lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) {
      continue;
    }
    const auto fail = [&](const std::string& message) {
      return model::Fail("line " + std::to_string(lineNumber) + ": " + message);
    };
    const auto [keyword, rest] = SplitWord(line);
    if (keyword == "card") {
      if (!card.cardType.empty()) {
        return fail("a second card line");
      }
      card.cardType = std::string(rest);
    } else if (keyword == "data") {
      if (auto done = AppendBytes(rest, card.record); !done) {
        return fail(done.error().message);
      }
    } else if (keyword == "expect") {
      const auto [key, value] = SplitWord(rest);
      if (auto done = SetField(card.expected, key, value); !done) {
        return fail(done.error().message);
      }
    } else {
      return fail("unknown line \"" + std::string(keyword) + "\"");
    }
  }
  if (card.cardType.empty()) {
    return model::Fail("no card line");
  }
  return card;
}

model::Result<CardFile> ReadCardFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return model::Fail("cannot open " + path.string());
  }
  std::ostringstream text;
  text << file.rdbuf();
  auto card = ParseCardFile(text.str());
  if (!card) {
    return model::Fail(path.string() + ": " + card.error().message);
  }
  return card;
}

}  // namespace tavro::tools

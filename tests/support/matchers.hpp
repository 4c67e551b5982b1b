#pragma once

#include <cstddef>
#include <regex>
#include <string>

#include <gmock/gmock.h>

namespace tavro::testing {

// The whole text matches an ECMAScript regular expression ('.' stops at line
// breaks); gtest's own regular expressions lack \d and friends.
MATCHER_P(FullyMatches, pattern, "fully matches /" + std::string(pattern) + "/") {
  return std::regex_match(std::string(arg), std::regex(std::string(pattern)));
}

// How often `needle` occurs in `text`, occurrences not overlapping.
inline std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) {
    ++n;
  }
  return n;
}

}  // namespace tavro::testing

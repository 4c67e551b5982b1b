#pragma once

#include <regex>
#include <string>

#include <gmock/gmock.h>

namespace tavro::testing {

// The whole text matches an ECMAScript regular expression ('.' stops at line
// breaks); gtest's own regular expressions lack \d and friends.
MATCHER_P(FullyMatches, pattern, "fully matches /" + std::string(pattern) + "/") {
  return std::regex_match(std::string(arg), std::regex(std::string(pattern)));
}

}  // namespace tavro::testing

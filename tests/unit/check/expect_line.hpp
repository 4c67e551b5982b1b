#pragma once

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "check/check.hpp"
#include "unit/check/status_printer.hpp"

namespace tavro::check {

// One line of a report against what it must say: its id and status, a
// detail and fix that hold `detail` and `fix` (an empty `fix`: none at all).
inline void ExpectLine(const Result& result, const std::string& id, Status status,
                       const std::string& detail, const std::string& fix) {
  EXPECT_EQ(result.id, id);
  EXPECT_EQ(result.status, status);
  EXPECT_THAT(result.detail, ::testing::HasSubstr(detail));
  if (fix.empty()) {
    EXPECT_EQ(result.fix, "");
  } else {
    EXPECT_THAT(result.fix, ::testing::HasSubstr(fix));
  }
}

}  // namespace tavro::check

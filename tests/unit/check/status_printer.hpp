#pragma once

#include <ostream>

#include "check/check.hpp"

namespace tavro::check {

// A status in a test's failure message as the report words it, not as bytes.
inline void PrintTo(Status status, std::ostream* out) {
  *out << StatusName(status);
}

}  // namespace tavro::check

#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tavro::model {

// The failure of an operation. Its message travels unchanged into log entries
// and HTTP error bodies, so it is written for the people who read those.
struct Error {
  std::string message;

  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace tavro::model

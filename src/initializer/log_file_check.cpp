#include "initializer/log_file_check.hpp"

#include <utility>

namespace tavro::initializer {

LogFileCheck::LogFileCheck(LogFileCheck&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)) {}

LogFileCheck& LogFileCheck::operator=(LogFileCheck&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kInvalid);
  }
  return *this;
}

LogFileCheck::~LogFileCheck() {
  Close();
}

}  // namespace tavro::initializer

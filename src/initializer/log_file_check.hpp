#pragma once

#include <cstdint>
#include <string>

#include "model/error.hpp"

namespace tavro::initializer {

// Proves at start-up that the log file can be opened for reading and writing,
// creating it (mode 0666 before the umask) when missing, without truncating
// it. Held open for the run, it never stands in the way of renaming or
// deleting the file, which rotation does.
class LogFileCheck {
 public:
  static model::Result<LogFileCheck> Open(const std::string& path);

  LogFileCheck(LogFileCheck&& other) noexcept;
  LogFileCheck& operator=(LogFileCheck&& other) noexcept;
  LogFileCheck(const LogFileCheck&) = delete;
  LogFileCheck& operator=(const LogFileCheck&) = delete;
  ~LogFileCheck();

 private:
  explicit LogFileCheck(std::intptr_t handle) : handle_(handle) {}
  void Close() noexcept;

  std::intptr_t handle_;  // a file descriptor or a HANDLE; kInvalid when closed
  static constexpr std::intptr_t kInvalid = -1;
};

}  // namespace tavro::initializer

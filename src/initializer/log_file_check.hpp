#pragma once

#include <memory>
#include <string>
#include <utility>

#include "model/error.hpp"

namespace tavro::initializer {

// Proves at start-up that the log file can be opened for reading and writing,
// creating it (mode 0666 before the umask) when missing, without truncating
// it. Held open for the run, it never stands in the way of renaming or
// deleting the file, which rotation does.
class LogFileCheck {
 public:
  static model::Result<LogFileCheck> Open(const std::string& path);

 private:
  // The platform's owner of the open file, defined in the backend's source
  // (with the deleter, so moves and destruction need not see it), which keeps
  // this header free of system headers.
  struct File;
  struct FileDeleter {
    void operator()(File* file) const noexcept;
  };

  explicit LogFileCheck(std::unique_ptr<File, FileDeleter> file) : file_(std::move(file)) {}

  std::unique_ptr<File, FileDeleter> file_;
};

}  // namespace tavro::initializer

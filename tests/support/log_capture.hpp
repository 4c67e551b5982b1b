#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tavro::testing {

// Sends the process-wide log to memory for the life of the object, then back
// to standard error.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every entry written so far, each as its formatted line.
  std::vector<std::string> Entries() const;

  // The entries without their "YYYY/MM/DD HH:MM:SS " prefix and final line break.
  std::vector<std::string> Messages() const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tavro::testing

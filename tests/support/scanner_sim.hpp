#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "model/error.hpp"
#include "support/process.hpp"

namespace tavro::testing {

// The scanner simulator (tools/scanner_sim) on a pseudo-terminal, reached
// through a link in a folder, as a program under test opens its scanner.
class ScannerSim {
 public:
  // `program`: the path of scanner_sim. Waits until its terminal is there.
  ScannerSim(const std::string& program, const std::filesystem::path& dir,
             const std::string& link = "scanner.tty");
  // `command`: scanner_sim with its options, perhaps behind a launcher that
  // runs it elsewhere (as another user, in a container); started in `cwd`.
  ScannerSim(const std::vector<std::string>& command, const std::filesystem::path& cwd);
  ~ScannerSim();  // ends it: its terminal goes away
  ScannerSim(const ScannerSim&) = delete;
  ScannerSim& operator=(const ScannerSim&) = delete;

  // Whether it started; what it said if not.
  model::Status Ready() const { return ready_; }

  // Runs one command and waits for its answer; an "error: ..." answer is the
  // error.
  model::Status Command(const std::string& line);

  // Sends the scan `command` again and again until `served` holds: a program
  // drops a scan that comes within 1.5 s of its start or of the scan it took
  // last, without a word. The time of the send that was served.
  model::Result<std::chrono::steady_clock::time_point> ScanUntil(
      const std::string& command, const std::function<bool()>& served,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  Process& process() { return process_; }

 private:
  Process process_;
  model::Status ready_;
};

}  // namespace tavro::testing

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "log/backups.hpp"
#include "model/error.hpp"
#include "os/thread.hpp"

namespace tavro::log {

struct RotationSettings {
  std::filesystem::path file;
  std::int32_t maxSizeMiB = 5;   // negative: every entry is too long, nothing is written
  std::int32_t maxBackups = 3;   // 0 or negative: no limit by count
  std::int32_t maxAgeDays = 14;  // 0 or negative: no limit by age
};

// How the log opens its file: for appending, created when missing (`fresh`:
// emptied, for a new file after a rotation). The error names the file.
model::Status OpenLogFile(std::ofstream& file, const std::filesystem::path& path, bool fresh);

// How the log makes its file's folder when it is missing, with any missing
// parents (mode 0755 less the umask).
model::Status CreateLogFolder(const std::filesystem::path& folder);

// How a rotation moves the log file aside to its backup's name.
model::Status MoveLogFile(const std::filesystem::path& from, const std::filesystem::path& to);

// The clock of backup names and ages; the background clean-up calls it too,
// so it must be safe to call from another thread.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// A log file that is moved aside to a time-stamped backup when the next entry
// would take it past its maximum size, with old backups removed by count and
// age. Entries are written whole: a rotation never splits one.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  enum class Cleanup { Background, Inline };

  // `clock`: the wall clock of backup names and ages (the system's, or a
  // test's).
  RotatingFileSink(RotationSettings settings, WallClock clock,
                   Cleanup cleanup = Cleanup::Background);
  ~RotatingFileSink() override;

  // Writes one entry, rotating first when needed.
  model::Status Write(std::string_view entry);

  // Blocks until every clean-up requested so far has run.
  void WaitForCleanup();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  model::Status WriteLocked(std::string_view entry);
  // Whether the open file is no longer at its path (removed, or its folder).
  bool Gone() const;
  model::Status OpenExistingOrNew(std::uint64_t entrySize);
  model::Status OpenNew();
  model::Status Rotate();
  void RequestCleanup();
  void RemoveOldBackups();
  void CleanupLoop(std::stop_token stop);

  const RotationSettings settings_;
  const WallClock clock_;
  const Cleanup cleanup_;
  std::ofstream file_;
  std::uint64_t size_ = 0;
  bool failing_ = false;  // the last entry was lost

  std::mutex cleanupMutex_;
  std::condition_variable_any cleanupChanged_;
  bool cleanupPending_ = false;
  bool cleanupRunning_ = false;
  // Last: stopped and waited for before the members it uses go.
  os::JoinedThread cleanupThread_;
};

}  // namespace tavro::log

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The names of a log file's backups, and which of them to remove: the pure
// half of the rotating file sink, which does the I/O.
namespace tavro::log {

using BackupTimePoint = std::chrono::sys_time<std::chrono::milliseconds>;

// "base-YYYY-MM-DDTHH-MM-SS.mmm.ext" beside `file`, the time in UTC.
std::filesystem::path BackupPath(const std::filesystem::path& file,
                                 std::chrono::system_clock::time_point time);

// The time stamp of a backup's file name, if `fileName` is a backup of `file`
// (with or without a ".gz" suffix).
std::optional<BackupTimePoint> BackupTime(const std::filesystem::path& file,
                                          std::string_view fileName);

// Of the file names in the folder of `file`, the backups to remove at `now`:
// all but the newest `maxBackups` (a name and its ".gz" count as one; 0 or
// less: no limit by count), and those older than `maxAgeDays` (0 or less: no
// limit by age). A backup stamped later than `now` was named before the
// clock was set back, and counts as older than any named since. Names that
// are not backups of `file` are never chosen.
std::vector<std::string> BackupsToRemove(const std::filesystem::path& file,
                                         const std::vector<std::string>& fileNames,
                                         std::int32_t maxBackups, std::int32_t maxAgeDays,
                                         std::chrono::system_clock::time_point now);

}  // namespace tavro::log

#include "log/backups.hpp"

#include <algorithm>

#include <fmt/chrono.h>

namespace tavro::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr std::string_view kCompressedSuffix = ".gz";
constexpr std::size_t kStampLength = 23;  // YYYY-MM-DDTHH-MM-SS.mmm

std::string ToUtf8(const fs::path& path) {
  const std::u8string s = path.u8string();
  return {s.begin(), s.end()};
}

// The file name without its extension, and the extension from its last point on.
std::pair<std::string, std::string> SplitName(const fs::path& file) {
  const std::string name = ToUtf8(file.filename());
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    return {name, ""};
  }
  return {name.substr(0, dot), name.substr(dot)};
}

std::optional<int> ParseDigits(std::string_view text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::optional<BackupTimePoint> ParseStamp(std::string_view stamp) {
  using namespace std::chrono;
  if (stamp.size() != kStampLength || stamp[4] != '-' || stamp[7] != '-' || stamp[10] != 'T' ||
      stamp[13] != '-' || stamp[16] != '-' || stamp[19] != '.') {
    return std::nullopt;
  }
  const auto y = ParseDigits(stamp, 0, 4);
  const auto mo = ParseDigits(stamp, 5, 2);
  const auto d = ParseDigits(stamp, 8, 2);
  const auto h = ParseDigits(stamp, 11, 2);
  const auto mi = ParseDigits(stamp, 14, 2);
  const auto s = ParseDigits(stamp, 17, 2);
  const auto ms = ParseDigits(stamp, 20, 3);
  if (!y || !mo || !d || !h || !mi || !s || !ms || *h > 23 || *mi > 59 || *s > 59) {
    return std::nullopt;
  }
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                            day{static_cast<unsigned>(*d)}};
  if (!date.ok()) {
    return std::nullopt;
  }
  return sys_days{date} + hours{*h} + minutes{*mi} + seconds{*s} + milliseconds{*ms};
}

struct Backup {
  std::string fileName;
  std::string name;  // without ".gz"
  BackupTimePoint time;
};

}  // namespace

fs::path BackupPath(const fs::path& file, system_clock::time_point time) {
  using namespace std::chrono;
  const auto [base, ext] = SplitName(file);
  // Truncated, never rounded. %S of a duration in milliseconds has their
  // three digits after the point.
  const auto ms = floor<milliseconds>(time);
  const std::string name = fmt::format("{}-{:%Y-%m-%dT}{:%H-%M-%S}{}", base,
                                       fmt::gmtime(system_clock::to_time_t(floor<seconds>(ms))),
                                       ms - floor<days>(ms), ext);
  return file.parent_path() / fs::path(std::u8string(name.begin(), name.end()));
}

std::optional<BackupTimePoint> BackupTime(const fs::path& file, std::string_view fileName) {
  const auto [base, ext] = SplitName(file);
  const std::string prefix = base + "-";
  // Named, not a temporary in the loop's range: before C++23 (and still in
  // GCC 12) such a temporary is gone before the loop body reads it.
  const std::string compressedExt = ext + std::string(kCompressedSuffix);
  for (const std::string_view suffix : {std::string_view(ext), std::string_view(compressedExt)}) {
    if (fileName.size() == prefix.size() + kStampLength + suffix.size() &&
        fileName.starts_with(prefix) && fileName.ends_with(suffix)) {
      if (auto time = ParseStamp(fileName.substr(prefix.size(), kStampLength))) {
        return time;
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> BackupsToRemove(const fs::path& file,
                                         const std::vector<std::string>& fileNames,
                                         std::int32_t maxBackups, std::int32_t maxAgeDays,
                                         system_clock::time_point now) {
  std::vector<std::string> remove;
  if (maxBackups <= 0 && maxAgeDays <= 0) {
    return remove;
  }
  std::vector<Backup> backups;
  for (const std::string& fileName : fileNames) {
    if (auto time = BackupTime(file, fileName)) {
      std::string name = fileName;
      if (name.ends_with(kCompressedSuffix)) {
        name.resize(name.size() - kCompressedSuffix.size());
      }
      backups.push_back({fileName, std::move(name), *time});
    }
  }
  // Newest first. A backup stamped later than now was named before the
  // clock was set back (a clock that ran ahead, corrected), so it is older
  // than any named since: otherwise the count limit would remove the backup
  // just made, with the newest entries, until the clock caught up.
  const BackupTimePoint nowMs = std::chrono::floor<std::chrono::milliseconds>(now);
  std::stable_sort(backups.begin(), backups.end(), [nowMs](const Backup& a, const Backup& b) {
    const bool aAhead = a.time > nowMs;
    const bool bAhead = b.time > nowMs;
    return aAhead != bAhead ? bAhead : a.time > b.time;
  });

  std::vector<const Backup*> remaining;
  if (maxBackups > 0) {
    std::vector<std::string_view> kept;  // a name and its ".gz" count as one
    for (const Backup& backup : backups) {
      if (std::find(kept.begin(), kept.end(), backup.name) == kept.end()) {
        kept.push_back(backup.name);
      }
      if (kept.size() > static_cast<std::size_t>(maxBackups)) {
        remove.push_back(backup.fileName);
      } else {
        remaining.push_back(&backup);
      }
    }
  } else {
    for (const Backup& backup : backups) {
      remaining.push_back(&backup);
    }
  }
  if (maxAgeDays > 0) {
    // In milliseconds, where even the largest age cannot overflow, yet exact:
    // a backup a fraction of a millisecond past the limit is past it.
    const BackupTimePoint cutoff = nowMs - std::chrono::days(maxAgeDays);
    for (const Backup* backup : remaining) {
      if (backup->time < cutoff || (backup->time == cutoff && now > nowMs)) {
        remove.push_back(backup->fileName);
      }
    }
  }
  return remove;
}

}  // namespace tavro::log

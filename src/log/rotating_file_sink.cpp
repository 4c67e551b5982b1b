#include "log/rotating_file_sink.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/chrono.h>

#include "os/error.hpp"

namespace tavro::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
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

// Creates `dir` and any missing parents with mode 0755 (less what the umask takes).
void CreateDirectories(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::exists(dir, ec)) {
    return;
  }
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) {
      break;
    }
  }
  fs::create_directories(dir, ec);
  for (const fs::path& p : missing) {
    fs::permissions(p, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove,
                    ec);
  }
}

struct Backup {
  fs::path path;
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

RotatingFileSink::RotatingFileSink(RotationSettings settings, WallClock clock, Cleanup cleanup)
    : settings_(std::move(settings)), clock_(std::move(clock)), cleanup_(cleanup) {}

RotatingFileSink::~RotatingFileSink() = default;

model::Status RotatingFileSink::Write(std::string_view entry) {
  std::lock_guard lock(mutex_);
  return WriteLocked(entry);
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  const auto written = WriteLocked(std::string_view(formatted.data(), formatted.size()));
  // The log cannot tell of its own failure; standard error can (the
  // journal, a console), once per spell of failures, not once per entry.
  if (!written && !failing_) {
    std::fputs(("log: " + written.error().message + "; entries are lost until it works\n").c_str(),
               stderr);
  } else if (written && failing_) {
    std::fputs("log: entries are written again\n", stderr);
  }
  failing_ = !written;
}

void RotatingFileSink::flush_() {
  if (file_.is_open()) {
    file_.flush();
  }
}

model::Status RotatingFileSink::WriteLocked(std::string_view entry) {
  const std::int64_t max = static_cast<std::int64_t>(settings_.maxSizeMiB) * std::int64_t{kMiB};
  if (static_cast<std::int64_t>(entry.size()) > max) {
    return model::Fail("write length " + std::to_string(entry.size()) +
                       " exceeds maximum file size " + std::to_string(max));
  }
  if (file_.is_open() && Gone()) {
    // Someone removed the file or its folder: the entries would go to a
    // file no one can read. A new one is made where it belongs.
    file_.close();
  }
  if (!file_.is_open()) {
    if (auto opened = OpenExistingOrNew(entry.size()); !opened) {
      return opened;
    }
  } else if (size_ + entry.size() > static_cast<std::uint64_t>(max)) {
    if (auto rotated = Rotate(); !rotated) {
      return rotated;
    }
  }
  errno = 0;
  file_.write(entry.data(), static_cast<std::streamsize>(entry.size()));
  file_.flush();
  if (!file_) {
    const auto error = os::ErrnoError("write " + ToUtf8(settings_.file), EIO);
    // What the stream still holds of the entry goes with it; the next entry
    // opens the file again (a full disk may have room by then).
    file_.clear();
    file_.close();
    file_.clear();
    return std::unexpected(error);
  }
  size_ += entry.size();
  return {};
}

bool RotatingFileSink::Gone() const {
  std::error_code ec;
  const fs::file_status status = fs::status(settings_.file, ec);
  return status.type() == fs::file_type::not_found;
}

model::Status RotatingFileSink::OpenExistingOrNew(std::uint64_t entrySize) {
  RequestCleanup();
  std::error_code ec;
  const std::uintmax_t existing = fs::file_size(settings_.file, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      return OpenNew();
    }
    return model::Fail("log file " + ToUtf8(settings_.file) + ": " + ec.message());
  }
  if (existing + entrySize >= static_cast<std::uint64_t>(settings_.maxSizeMiB) * kMiB) {
    return Rotate();
  }
  file_.open(settings_.file, std::ios::binary | std::ios::app);
  if (!file_.is_open()) {
    file_.clear();
    return OpenNew();  // an old file we cannot append to is moved aside
  }
  size_ = existing;
  return {};
}

model::Status RotatingFileSink::OpenNew() {
  CreateDirectories(settings_.file.parent_path());
  std::error_code ec;
  const fs::file_status old = fs::status(settings_.file, ec);
  const bool hadOld = fs::exists(old);
  if (hadOld) {
    // Backups are named to the millisecond; two rotations within one must
    // not overwrite each other, so a taken name moves on by a millisecond.
    auto time = clock_();
    fs::path backup = BackupPath(settings_.file, time);
    while (fs::exists(backup, ec)) {
      time += std::chrono::milliseconds(1);
      backup = BackupPath(settings_.file, time);
    }
    fs::rename(settings_.file, backup, ec);
    if (ec) {
      return model::Fail("can't rename log file: " + ec.message());
    }
  }
  errno = 0;
  file_.open(settings_.file, std::ios::binary | std::ios::out | std::ios::trunc);
  if (!file_.is_open()) {
    file_.clear();
    return std::unexpected(
        os::ErrnoError("can't open new log file " + ToUtf8(settings_.file), EIO));
  }
  if (hadOld) {
    fs::permissions(settings_.file, old.permissions(), fs::perm_options::replace, ec);
  }
  size_ = 0;
  return {};
}

model::Status RotatingFileSink::Rotate() {
  if (file_.is_open()) {
    file_.close();
  }
  auto opened = OpenNew();
  RequestCleanup();
  return opened;
}

void RotatingFileSink::RequestCleanup() {
  if (cleanup_ == Cleanup::Inline) {
    RemoveOldBackups();
    return;
  }
  {
    std::lock_guard lock(cleanupMutex_);
    if (!cleanupThread_.Started()) {
      auto started = os::JoinedThread::Start([this](std::stop_token stop) { CleanupLoop(stop); },
                                             os::kSmallThreadStack);
      if (!started) {
        // No thread for it: this write waits for the clean-up instead.
        RemoveOldBackups();
        return;
      }
      cleanupThread_ = std::move(*started);
    }
    cleanupPending_ = true;
  }
  cleanupChanged_.notify_all();
}

void RotatingFileSink::WaitForCleanup() {
  std::unique_lock lock(cleanupMutex_);
  cleanupChanged_.wait(lock, [this] { return !cleanupPending_ && !cleanupRunning_; });
}

void RotatingFileSink::CleanupLoop(std::stop_token stop) {
  std::unique_lock lock(cleanupMutex_);
  while (true) {
    if (!cleanupChanged_.wait(lock, stop, [this] { return cleanupPending_; })) {
      return;  // stopped
    }
    cleanupPending_ = false;
    cleanupRunning_ = true;
    lock.unlock();
    RemoveOldBackups();
    lock.lock();
    cleanupRunning_ = false;
    cleanupChanged_.notify_all();
  }
}

// Failures here are ignored: a backup that cannot be listed or removed now
// is tried again at the next rotation.
void RotatingFileSink::RemoveOldBackups() {
  if (settings_.maxBackups <= 0 && settings_.maxAgeDays <= 0) {
    return;
  }
  std::error_code ec;
  const fs::path dir =
      settings_.file.has_parent_path() ? settings_.file.parent_path() : fs::path(".");
  std::vector<Backup> backups;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Only what is itself a directory is skipped; a link to one is removed
    // like any file, and what it points at stays.
    std::error_code typeError;
    if (fs::is_directory(it->symlink_status(typeError))) {
      continue;
    }
    std::string name = ToUtf8(it->path().filename());
    if (auto time = BackupTime(settings_.file, name)) {
      if (name.ends_with(kCompressedSuffix)) {
        name.resize(name.size() - kCompressedSuffix.size());
      }
      backups.push_back({it->path(), std::move(name), *time});
    }
  }
  // Newest first. A backup stamped later than now was named before the
  // clock was set back (a clock that ran ahead, corrected), so it is older
  // than any named since: otherwise the count limit would remove the backup
  // just made, with the newest entries, until the clock caught up.
  const system_clock::time_point now = clock_();
  const BackupTimePoint nowMs = std::chrono::floor<std::chrono::milliseconds>(now);
  std::stable_sort(backups.begin(), backups.end(), [nowMs](const Backup& a, const Backup& b) {
    const bool aAhead = a.time > nowMs;
    const bool bAhead = b.time > nowMs;
    return aAhead != bAhead ? bAhead : a.time > b.time;
  });

  std::vector<const Backup*> remove;
  std::vector<const Backup*> remaining;
  if (settings_.maxBackups > 0) {
    std::vector<std::string_view> kept;  // a name and its ".gz" count as one
    for (const Backup& backup : backups) {
      if (std::find(kept.begin(), kept.end(), backup.name) == kept.end()) {
        kept.push_back(backup.name);
      }
      if (kept.size() > static_cast<std::size_t>(settings_.maxBackups)) {
        remove.push_back(&backup);
      } else {
        remaining.push_back(&backup);
      }
    }
  } else {
    for (const Backup& backup : backups) {
      remaining.push_back(&backup);
    }
  }
  if (settings_.maxAgeDays > 0) {
    // In milliseconds, where even the largest age cannot overflow, yet exact:
    // a backup a fraction of a millisecond past the limit is past it.
    const BackupTimePoint cutoff = nowMs - std::chrono::days(settings_.maxAgeDays);
    for (const Backup* backup : remaining) {
      if (backup->time < cutoff || (backup->time == cutoff && now > nowMs)) {
        remove.push_back(backup);
      }
    }
  }
  for (const Backup* backup : remove) {
    fs::remove(backup->path, ec);
  }
}

}  // namespace tavro::log

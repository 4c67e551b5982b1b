#include "log/rotating_file_sink.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "os/error.hpp"

namespace tavro::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::string ToUtf8(const fs::path& path) {
  const std::u8string s = path.u8string();
  return {s.begin(), s.end()};
}

}  // namespace

model::Status OpenLogFile(std::ofstream& file, const fs::path& path, bool fresh) {
  errno = 0;
  file.open(path, std::ios::binary | (fresh ? std::ios::out | std::ios::trunc : std::ios::app));
  if (!file.is_open()) {
    file.clear();
    return std::unexpected(os::ErrnoError(
        (fresh ? "can't open new log file " : "can't open log file ") + ToUtf8(path), EIO));
  }
  return {};
}

model::Status CreateLogFolder(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::exists(dir, ec)) {
    return {};
  }
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) {
      break;
    }
  }
  fs::create_directories(dir, ec);
  if (ec) {
    return model::Fail("can't create log folder " + ToUtf8(dir) + ": " + ec.message());
  }
  for (const fs::path& p : missing) {
    fs::permissions(p, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove,
                    ec);
  }
  return {};
}

model::Status MoveLogFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) {
    return model::Fail("can't rename log file: " + ec.message());
  }
  return {};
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
  if (!OpenLogFile(file_, settings_.file, false)) {
    return OpenNew();  // an old file we cannot append to is moved aside
  }
  size_ = existing;
  return {};
}

model::Status RotatingFileSink::OpenNew() {
  // A folder that cannot be made fails the open below, which says so.
  (void)CreateLogFolder(settings_.file.parent_path());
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
    if (auto moved = MoveLogFile(settings_.file, backup); !moved) {
      return moved;
    }
  }
  if (auto opened = OpenLogFile(file_, settings_.file, true); !opened) {
    return opened;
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
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Only what is itself a directory is skipped; a link to one is removed
    // like any file, and what it points at stays.
    std::error_code typeError;
    if (!fs::is_directory(it->symlink_status(typeError))) {
      names.push_back(ToUtf8(it->path().filename()));
    }
  }
  for (const std::string& name : BackupsToRemove(settings_.file, names, settings_.maxBackups,
                                                 settings_.maxAgeDays, clock_())) {
    fs::remove(dir / fs::path(std::u8string(name.begin(), name.end())), ec);
  }
}

}  // namespace tavro::log

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "check/check.hpp"
#include "model/error.hpp"

namespace tavro::check {

// What the log check asks of the disk, in the log's own ways (its open and
// its rotation's rename), leaving it as it was.
struct Disk {
  // Opens the file at `path` as the log opens it (for appending, created
  // when missing) and closes it again; removes it when the open created it.
  std::function<model::Status(const std::filesystem::path& path)> open;
  // Creates a file in `folder` as the log does, renames it as a rotation
  // does, and removes it.
  std::function<model::Status(const std::filesystem::path& folder)> rotate;
  // Whether anything is at `path`, and whether it is a folder.
  std::function<std::optional<bool>(const std::filesystem::path& path)> isFolder;
  // The bytes free to this user on the disk of `path`.
  std::function<model::Result<std::uintmax_t>(const std::filesystem::path& path)> freeBytes;
};

// Disk::open and Disk::rotate of the real file system, through the log's
// own open and rename; the same on every platform.
model::Status TryLogOpen(const std::filesystem::path& path);
model::Status TryLogRotation(const std::filesystem::path& folder);

// Disk::isFolder of the real file system, the same on every platform.
std::optional<bool> IsFolder(const std::filesystem::path& path);

// The disk as this process sees it.
Disk RealDisk();

// Where the log of `program` goes when it writes no file, and whether its
// entries are lost there (a Windows service has no standard error).
struct LogDestination {
  std::string where;
  bool lost = false;
};
LogDestination DefaultLogDestination(const Program& program);

// Below this the log check warns: rotation needs room for a whole file more.
inline constexpr std::uintmax_t kLogSpaceWarning = 50ull * 1024 * 1024;

// Where the log goes; for a file, whether the log can open it (or create
// it) and rotate it in its folder, and the room left on its disk.
Results CheckLog(const model::config::Config* config, const Program& program, const Disk& disk);
// The same with where the log goes without a file given.
Results CheckLog(const model::config::Config* config, const Program& program, const Disk& disk,
                 const LogDestination& byDefault);

// The operating system's name and version, one line.
std::string OperatingSystem();

}  // namespace tavro::check

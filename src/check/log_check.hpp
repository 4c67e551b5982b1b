#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "check/check.hpp"
#include "model/error.hpp"

namespace tavro::check {

// What the log check asks of the disk.
struct Disk {
  // Whether this user may write the existing file or folder at `path`.
  std::function<model::Status(const std::filesystem::path& path)> writable;
  // Whether anything is at `path`, and whether it is a folder.
  std::function<std::optional<bool>(const std::filesystem::path& path)> isFolder;
  // The bytes free to this user on the disk of `path`.
  std::function<model::Result<std::uintmax_t>(const std::filesystem::path& path)> freeBytes;
};

// Disk::isFolder of the real file system, the same on every platform.
std::optional<bool> IsFolder(const std::filesystem::path& path);

// The disk as this process sees it.
Disk RealDisk();

// Below this the log check warns: rotation needs room for a whole file more.
inline constexpr std::uintmax_t kLogSpaceWarning = 50ull * 1024 * 1024;

// Where the log goes; for a file, whether this user may write it (or create
// it in its folder) and the room left on its disk.
Results CheckLog(const model::config::Config* config, const Program& program, const Disk& disk);

// Where the log of `program` goes when it writes no file.
std::string DefaultLogDestination(const Program& program);

// The operating system's name and version, one line.
std::string OperatingSystem();

}  // namespace tavro::check

#include <fstream>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include "check/log_check.hpp"
#include "os/error.hpp"

namespace tavro::check {
namespace {

// PRETTY_NAME of os-release, without its quotes.
std::string distribution() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
      if (line.starts_with("PRETTY_NAME=")) {
        std::string value = line.substr(12);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
          value = value.substr(1, value.size() - 2);
        }
        return value;
      }
    }
  }
  return {};
}

}  // namespace

std::string OperatingSystem() {
  utsname name{};
  std::string kernel = "Linux";
  if (::uname(&name) == 0) {
    kernel = std::string(name.sysname) + " " + name.release + " " + name.machine;
  }
  const std::string pretty = distribution();
  return pretty.empty() ? kernel : pretty + ", " + kernel;
}

LogDestination DefaultLogDestination(const Program& program) {
  return {program.service ? "standard error, which the journal keeps under systemd"
                          : "standard error (the console)"};
}

Disk RealDisk() {
  return {
      .open = TryLogOpen,
      .rotate = TryLogRotation,
      .isFolder = IsFolder,
      .freeBytes = [](const std::filesystem::path& path) -> model::Result<std::uintmax_t> {
        struct statvfs info {};
        if (::statvfs(path.c_str(), &info) != 0) {
          return std::unexpected(os::LastError("statvfs " + path.string()));
        }
        return static_cast<std::uintmax_t>(info.f_bavail) * info.f_frsize;
      },
  };
}

}  // namespace tavro::check

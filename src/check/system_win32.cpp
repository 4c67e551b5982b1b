#include <windows.h>

#include "check/log_check.hpp"
#include "os/error.hpp"
#include "text/windows.hpp"

namespace tavro::check {

std::string OperatingSystem() {
  // GetVersionEx answers as the manifest allows; ntdll's RtlGetVersion tells
  // the truth.
  using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll"); ntdll != nullptr) {
    const auto get = reinterpret_cast<RtlGetVersion>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    if (get != nullptr && get(&info) == 0) {
      return "Windows " + std::to_string(info.dwMajorVersion) + "." +
             std::to_string(info.dwMinorVersion) + " build " + std::to_string(info.dwBuildNumber);
    }
  }
  return "Windows";
}

LogDestination DefaultLogDestination(const Program& program) {
  // A service has no standard error, and only a failed start reaches the
  // event log.
  if (program.service) {
    return {"standard error, which a Windows service does not have", true};
  }
  return {"standard error (the console)"};
}

Disk RealDisk() {
  return {
      .open = TryLogOpen,
      .rotate = TryLogRotation,
      .isFolder = IsFolder,
      .freeBytes = [](const std::filesystem::path& path) -> model::Result<std::uintmax_t> {
        ULARGE_INTEGER available{};
        if (!::GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) {
          return std::unexpected(
              os::LastError("GetDiskFreeSpaceEx " + text::FromWide(path.wstring())));
        }
        return static_cast<std::uintmax_t>(available.QuadPart);
      },
  };
}

}  // namespace tavro::check

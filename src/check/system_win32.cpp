#include <windows.h>

#include "check/log_check.hpp"
#include "os/error.hpp"
#include "os/handle_win32.hpp"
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

std::string DefaultLogDestination(const Program& program) {
  return program.service ? "the Application event log" : "standard error (the console)";
}

Disk RealDisk() {
  return {
      .writable = [](const std::filesystem::path& path) -> model::Status {
        // Opening for writing and closing again changes nothing; a folder
        // opens only with backup semantics, and asks for the right to add a file.
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        const bool folder =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        os::UniqueHandle handle(
            ::CreateFileW(path.c_str(), folder ? FILE_ADD_FILE : GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, folder ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr));
        if (!handle) {
          return std::unexpected(os::LastError("CreateFile " + text::FromWide(path.wstring())));
        }
        return {};
      },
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

// How the process was started: by the service manager, or by a user. The
// groups of its token and the program that started it decide (ServiceRun).
#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <tlhelp32.h>
#include <utility>
#include <vector>

#include "os/error.hpp"
#include "os/handle_win32.hpp"
#include "text/windows.hpp"
#include "windows_service/wrapper_win32.hpp"

namespace tavro::windows_service::wrapper {
namespace {

// The groups of the process's token that tell how it was started, in the
// token's order.
model::Result<std::vector<TokenGroup>> ReadTokenGroups() {
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) {
    return std::unexpected(os::LastError("OpenProcessToken"));
  }
  const os::UniqueHandle token(rawToken);
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenGroups, nullptr, 0, &size) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return std::unexpected(os::LastError("GetTokenInformation TokenGroups"));
  }
  // operator new aligns for any fundamental type, as TOKEN_GROUPS needs.
  const auto buffer = std::make_unique<std::byte[]>(size);
  if (!GetTokenInformation(token.get(), TokenGroups, buffer.get(), size, &size)) {
    return std::unexpected(os::LastError("GetTokenInformation TokenGroups"));
  }
  // Both are one sub-authority long, which is exactly what SID holds.
  SID interactive{SID_REVISION, 1, SECURITY_NT_AUTHORITY, {SECURITY_INTERACTIVE_RID}};
  SID service{SID_REVISION, 1, SECURITY_NT_AUTHORITY, {SECURITY_SERVICE_RID}};
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.get());
  std::vector<TokenGroup> found;
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    PSID sid = groups->Groups[i].Sid;
    found.push_back(EqualSid(sid, &interactive) ? TokenGroup::Interactive
                    : EqualSid(sid, &service)   ? TokenGroup::Service
                                                : TokenGroup::Other);
  }
  return found;
}

// The file name of the process that started this one, or empty when it
// cannot be seen; Toolhelp needs no access to the parent itself, which the
// service manager's protection would refuse.
std::string ParentImage() {
  const os::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    return {};
  }
  // The entry of process `id`, or nothing.
  const auto find = [&](DWORD id) -> std::optional<PROCESSENTRY32W> {
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
      if (entry.th32ProcessID == id) {
        return entry;
      }
    }
    return std::nullopt;
  };
  const auto self = find(GetCurrentProcessId());
  // Parent 0: started from outside Windows' process tree (Wine's, from Linux).
  if (!self || self->th32ParentProcessID == 0) {
    return {};
  }
  const auto parent = find(self->th32ParentProcessID);
  return parent ? text::FromWide(parent->szExeFile) : std::string();
}

}  // namespace

model::Result<Started> HowStarted() {
  auto groups = ReadTokenGroups();
  if (!groups) {
    return std::unexpected(std::move(groups.error()));
  }
  return ServiceRun(*groups, ParentImage()) ? Started::ByServiceManager : Started::ByUser;
}

}  // namespace tavro::windows_service::wrapper

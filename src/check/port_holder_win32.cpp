#include <windows.h>

#include <array>
#include <iphlpapi.h>
#include <tlhelp32.h>
#include <vector>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "check/port_check.hpp"
#include "os/error.hpp"
#include "os/handle_win32.hpp"
#include "text/windows.hpp"

namespace tavro::check {
namespace {

namespace asio = boost::asio;

struct Listening {
  asio::ip::address address;
  DWORD pid = 0;
};

// The listening sockets of `family` (AF_INET or AF_INET6) on `port`, with
// the processes that own them.
model::Status listeners(ULONG family, std::uint16_t port, std::vector<Listening>& found) {
  std::vector<unsigned char> table(16 * 1024);
  DWORD size = static_cast<DWORD>(table.size());
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the call that sizes it and the next.
  for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    table.resize(size);
    result =
        ::GetExtendedTcpTable(table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (result != NO_ERROR) {
    return std::unexpected(os::CallError(
        family == AF_INET ? "GetExtendedTcpTable AF_INET" : "GetExtendedTcpTable AF_INET6",
        static_cast<int>(result)));
  }
  if (family == AF_INET) {
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = rows->table[i];
      if (::ntohs(static_cast<u_short>(row.dwLocalPort)) == port) {
        found.push_back({asio::ip::address_v4(::ntohl(row.dwLocalAddr)), row.dwOwningPid});
      }
    }
  } else {
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
      if (::ntohs(static_cast<u_short>(row.dwLocalPort)) == port) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy(std::begin(row.ucLocalAddr), std::end(row.ucLocalAddr), bytes.begin());
        found.push_back({asio::ip::address_v6(bytes), row.dwOwningPid});
      }
    }
  }
  return {};
}

// The file name of the program of process `pid` ("scanner_service.exe");
// empty when it has ended. Toolhelp names every process, also those this
// user may not open.
std::string programName(DWORD pid) {
  os::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    return {};
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == pid) {
      return text::FromWide(entry.szExeFile);
    }
  }
  return {};
}

}  // namespace

model::Result<std::optional<PortHolder>> FindPortHolder(const asio::ip::tcp::endpoint& endpoint) {
  std::vector<Listening> found;
  if (auto v4 = listeners(AF_INET, endpoint.port(), found); !v4) {
    return std::unexpected(v4.error());
  }
  if (auto v6 = listeners(AF_INET6, endpoint.port(), found); !v6) {
    // No IPv6 stack: the IPv4 table tells all.
    if (found.empty()) {
      return std::unexpected(v6.error());
    }
  }
  std::vector<asio::ip::address> addresses;
  for (const Listening& listening : found) {
    addresses.push_back(listening.address);
  }
  const auto chosen = CollidingListener(addresses, endpoint.address());
  if (!chosen) {
    return std::nullopt;
  }
  const DWORD pid = found[*chosen].pid;
  if (pid == 0) {
    // Not a process: Wine, for one, gives 0 for a socket of a Linux program.
    return PortHolder{};
  }
  return PortHolder{pid, programName(pid), {}};
}

}  // namespace tavro::check

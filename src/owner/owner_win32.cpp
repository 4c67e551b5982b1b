// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>

#include "os/error.hpp"
#include "owner/owner.hpp"

namespace tavro::owner {
namespace {

std::uint16_t portOf(DWORD port) {
  return ntohs(static_cast<u_short>(port & 0xffff));
}

Endpoint v4Endpoint(DWORD address, DWORD port) {
  std::array<std::uint8_t, 4> bytes;
  std::memcpy(bytes.data(), &address, bytes.size());  // network order already
  return V4(bytes, portOf(port));
}

Endpoint v6Endpoint(const UCHAR (&address)[16], DWORD port) {
  Endpoint endpoint;
  std::memcpy(endpoint.ip.data(), address, endpoint.ip.size());
  endpoint.port = portOf(port);
  return endpoint;
}

// The whole table of one family: the size changes between calls as
// connections come and go, so it is asked again until it fits.
model::Result<std::vector<char>> readTable(ULONG family) {
  std::vector<char> buffer(16 * 1024);
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto size = static_cast<DWORD>(buffer.size());
    const DWORD status = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family,
                                               TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (status == NO_ERROR) {
      return buffer;
    }
    if (status != ERROR_INSUFFICIENT_BUFFER) {
      return std::unexpected(os::CallError("GetExtendedTcpTable", static_cast<int>(status)));
    }
    buffer.resize(size + size / 4);
  }
  return model::Fail("GetExtendedTcpTable: the table kept growing");
}

// Every connection of the family of `connection`, with its owning process.
model::Result<std::vector<SocketRow>> connections(const Connection& connection) {
  std::vector<SocketRow> rows;
  if (IsV4(connection.local) && IsV4(connection.remote)) {
    auto buffer = readTable(AF_INET);
    if (!buffer) {
      return std::unexpected(buffer.error());
    }
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
    rows.reserve(table->dwNumEntries);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      rows.push_back({v4Endpoint(row.dwLocalAddr, row.dwLocalPort),
                      v4Endpoint(row.dwRemoteAddr, row.dwRemotePort), row.dwOwningPid});
    }
    return rows;
  }
  auto buffer = readTable(AF_INET6);
  if (!buffer) {
    return std::unexpected(buffer.error());
  }
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer->data());
  rows.reserve(table->dwNumEntries);
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
    rows.push_back({v6Endpoint(row.ucLocalAddr, row.dwLocalPort),
                    v6Endpoint(row.ucRemoteAddr, row.dwRemotePort), row.dwOwningPid});
  }
  return rows;
}

// Process 0 is the idle process, never a client: the table names it for
// connections it has no owner for (and Wine for every one), so such a row
// must not pass for the session that process 0 is counted in.
model::Result<std::uint32_t> sessionOf(std::uint32_t pid) {
  if (pid == 0) {
    return model::Fail("ProcessIdToSessionId: the connection has no owning process");
  }
  DWORD session = 0;
  if (!::ProcessIdToSessionId(pid, &session)) {
    return std::unexpected(os::LastError("ProcessIdToSessionId"));
  }
  return session;
}

}  // namespace

model::Result<SocketTable> SystemTable() {
  DWORD self = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &self)) {
    return std::unexpected(os::LastError("ProcessIdToSessionId"));
  }
  return SocketTable{.rows = connections, .identity = sessionOf, .self = self};
}

}  // namespace tavro::owner

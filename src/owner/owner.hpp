#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/error.hpp"

// Whether the other end of a connection to this program belongs to this
// program's own user (Linux: the socket's uid; Windows: the owning process's
// session). Several users' instances share one machine on a terminal
// server, and each must serve only its own user's pages.
namespace tavro::owner {

// One end of a TCP connection. An IPv4 address is held in its IPv4-mapped
// IPv6 form (::ffff:a.b.c.d), so that both families compare alike.
struct Endpoint {
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;
};

// An endpoint for 4 address bytes, in network order.
Endpoint V4(const std::array<std::uint8_t, 4>& ip, std::uint16_t port);
bool IsV4(const Endpoint& endpoint);

// A connection as this program sees it: its own end and the peer's.
struct Connection {
  Endpoint local;
  Endpoint remote;
};

// A socket of the system's table: its ends and its owner (a uid on Linux, a
// process id on Windows).
struct SocketRow {
  Endpoint local;
  Endpoint remote;
  std::uint32_t owner = 0;
};

// What the platform tells about sockets. The programs use SystemTable();
// tests hand a fake.
struct SocketTable {
  // The rows that may be the peer's socket of `connection`: Linux answers
  // for the exact pair of ends, Windows lists every connection of the family.
  std::function<model::Result<std::vector<SocketRow>>(const Connection&)> rows;
  // The identity a row's owner stands for: the uid itself on Linux, the
  // process's session on Windows. Fails when the owner is gone.
  std::function<model::Result<std::uint32_t>(std::uint32_t owner)> identity;
  // This program's own identity.
  std::uint32_t self = 0;
};

enum class Verdict {
  Serve,         // the peer's socket is this user's
  OtherUser,     // it belongs to someone else
  NotFound,      // no socket of the table is the peer's
  LookupFailed,  // the table could not be read
};

// Only Serve serves: a peer whose owner is not known is refused.
struct Decision {
  Verdict verdict = Verdict::LookupFailed;
  // Why, for the log: no user or process names, nothing of a record.
  std::string reason;
};

// Looks up the owner of the peer's socket of `connection`: the row whose
// local end is the connection's remote end and whose remote end is its
// local end.
Decision Decide(const SocketTable& table, const Connection& connection);

// The running system's table: sock_diag (NETLINK_SOCK_DIAG) and geteuid on
// Linux; GetExtendedTcpTable and ProcessIdToSessionId on Windows.
model::Result<SocketTable> SystemTable();

}  // namespace tavro::owner

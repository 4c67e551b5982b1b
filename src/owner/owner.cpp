#include "owner/owner.hpp"

#include <algorithm>

namespace tavro::owner {
namespace {

constexpr std::array<std::uint8_t, 12> kV4Prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

Endpoint V4(const std::array<std::uint8_t, 4>& ip, std::uint16_t port) {
  Endpoint endpoint;
  std::copy(kV4Prefix.begin(), kV4Prefix.end(), endpoint.ip.begin());
  std::copy(ip.begin(), ip.end(), endpoint.ip.begin() + kV4Prefix.size());
  endpoint.port = port;
  return endpoint;
}

bool IsV4(const Endpoint& endpoint) {
  return std::equal(kV4Prefix.begin(), kV4Prefix.end(), endpoint.ip.begin());
}

Decision Decide(const SocketTable& table, const Connection& connection) {
  auto rows = table.rows(connection);
  if (!rows) {
    return {Verdict::LookupFailed, "owner lookup failed: " + rows.error().message};
  }
  bool found = false;
  for (const SocketRow& row : *rows) {
    if (row.local != connection.remote || row.remote != connection.local) {
      continue;
    }
    auto identity = table.identity(row.owner);
    if (!identity) {
      return {Verdict::LookupFailed, "owner lookup failed: " + identity.error().message};
    }
    // A pair of ends names one live connection; should the table ever hold
    // two, both must be ours.
    if (*identity != table.self) {
      return {Verdict::OtherUser, "the connection belongs to another user"};
    }
    found = true;
  }
  if (!found) {
    return {Verdict::NotFound, "the connection's owner was not found"};
  }
  return {Verdict::Serve, {}};
}

}  // namespace tavro::owner

#include "owner/rule.hpp"

#include <algorithm>

namespace tavro::owner {

Endpoint FromAsio(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto ip = endpoint.address();
  if (ip.is_v4()) {
    return V4(ip.to_v4().to_bytes(), endpoint.port());
  }
  Endpoint converted;
  const auto bytes = ip.to_v6().to_bytes();
  std::copy(bytes.begin(), bytes.end(), converted.ip.begin());
  converted.port = endpoint.port();
  return converted;
}

Rule MakeRule(SocketTable table) {
  return [table = std::move(table)](
             const boost::asio::ip::tcp::endpoint& local,
             const boost::asio::ip::tcp::endpoint& remote) -> std::optional<std::string> {
    Decision decision = Decide(table, {FromAsio(local), FromAsio(remote)});
    if (decision.verdict == Verdict::Serve) {
      return std::nullopt;
    }
    return std::move(decision.reason);
  };
}

model::Result<Rule> SessionRule() {
  auto table = SystemTable();
  if (!table) {
    return std::unexpected(std::move(table.error()));
  }
  return MakeRule(std::move(*table));
}

}  // namespace tavro::owner

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::http {

// "allowed_hosts" split at every comma, pieces as they stand: no trimming,
// empty pieces kept.
std::vector<std::string> SplitAllowedHosts(std::string_view allowedHosts);

// Which page origins may talk to us: one value, built once from the
// "allowed_hosts" setting, that the REST endpoints and the WebSocket
// handshake both apply.
class OriginRule {
 public:
  explicit OriginRule(std::vector<std::string> allowedHosts);
  explicit OriginRule(std::string_view allowedHosts)
      : OriginRule(SplitAllowedHosts(allowedHosts)) {}

  // A lone "*" admits every origin; among other entries it is an ordinary one.
  bool AnyOrigin() const { return anyOrigin_; }

  // Whether a page of this Origin may talk to us. A lone "*" admits every
  // origin, even one that does not parse; a request without Origin is
  // admitted; otherwise the Origin's host, with ":port" when it has one, must
  // equal an entry byte for byte. An Origin without a host ("null", empty)
  // matches only an empty entry.
  bool Allows(std::optional<std::string_view> origin) const;

 private:
  std::vector<std::string> allowedHosts_;
  bool anyOrigin_;
};

}  // namespace tavro::http

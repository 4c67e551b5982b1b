#include "http/origin.hpp"

#include <boost/url/parse.hpp>

namespace tavro::http {

std::vector<std::string> SplitAllowedHosts(std::string_view allowedHosts) {
  std::vector<std::string> pieces;
  while (true) {
    const std::size_t comma = allowedHosts.find(',');
    pieces.emplace_back(allowedHosts.substr(0, comma));
    if (comma == std::string_view::npos) {
      return pieces;
    }
    allowedHosts.remove_prefix(comma + 1);
  }
}

OriginRule::OriginRule(std::vector<std::string> allowedHosts)
    : allowedHosts_(std::move(allowedHosts)),
      anyOrigin_(allowedHosts_.size() == 1 && allowedHosts_.front() == "*") {}

bool OriginRule::Allows(std::optional<std::string_view> origin) const {
  if (anyOrigin_ || !origin) {
    return true;
  }
  const auto url = boost::urls::parse_uri_reference(*origin);
  if (!url) {
    return false;
  }
  std::string host;
  if (url->has_authority()) {
    host = url->host();
    if (url->has_port()) {
      host += ":";
      host += url->port();
    }
  }
  for (const std::string& allowed : allowedHosts_) {
    if (allowed == host) {
      return true;
    }
  }
  return false;
}

}  // namespace tavro::http

/*
 * Parses a request's Origin and matches its host and port against the allowed entries; the scheme
 * is ignored.
 */
#include "websocket/origin.hpp"

#include <boost/url/parse.hpp>

namespace tavro::websocket {

bool checkAllowedHosts(std::span<const std::string> allowedHosts,
                       std::optional<std::string_view> origin) {
  if (allowedHosts.size() == 1 && allowedHosts.front() == "*") {
    return true;
  }
  if (!origin) {
    return true;
  }
  const auto url = boost::urls::parse_uri_reference(*origin);
  if (!url) {
    return false;
  }
  std::string host;
  if (url->has_authority()) {
    host = url->host();
    // A default port counts when written out: "pc:80" does not match the entry "pc".
    if (url->has_port()) {
      host += ":";
      host += url->port();
    }
  }
  for (const std::string& allowed : allowedHosts) {
    if (allowed == host) {
      return true;
    }
  }
  // An empty list refuses every Origin that is present.
  return false;
}

}  // namespace tavro::websocket

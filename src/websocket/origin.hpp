#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavro::websocket {

// Whether a page of this Origin may talk to us. A lone "*" admits every
// origin, even one that does not parse; a request without Origin is admitted;
// otherwise the Origin's host, with ":port" when it has one, must equal an
// entry byte for byte. An Origin without a host ("null", empty) matches only
// an empty entry.
bool checkAllowedHosts(std::span<const std::string> allowedHosts,
                       std::optional<std::string_view> origin);

}  // namespace tavro::websocket

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/check.hpp"
#include "model/config/config.hpp"

namespace tavro::check {

struct ConfigFound {
  Results results;
  std::string path;                             // the file's full path
  std::optional<model::config::Config> config;  // after the defaults, when it was read
};

// The configuration file at `path` read as a start reads it: where it is,
// whether it parses (the start's error otherwise), the settings after the
// defaults, and the members that no setting reads.
ConfigFound CheckConfiguration(const std::string& path);

// The Origin headers a browser sends for the pages an "allowed_hosts" entry
// names ("MIS.test:443": "https://mis.test"): the host in lower case, the
// port left out when it is the scheme's own; a port of 443 or 80 names a
// page of that scheme only. Nothing when the entry is no host[:port].
std::vector<std::string> OriginsOfPagesAt(std::string_view entry);

// Which pages "allowed_hosts" admits, and entries that never match: those
// that the service's own origin rule refuses for every page they name.
Results CheckOrigins(const model::config::Config* config);

}  // namespace tavro::check

#pragma once

#include <optional>
#include <string>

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

// Which pages "allowed_hosts" admits, and entries that can never match.
Results CheckOrigins(const model::config::Config* config);

}  // namespace tavro::check

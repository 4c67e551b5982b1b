#pragma once

#include <span>
#include <string>

#include "check/check.hpp"
#include "check/log_check.hpp"

namespace tavro::check {

// Runs the whole check of `program` with the configuration file at
// `confFilePath`: the version and system, the configuration, the origins,
// then `checks` in order, then the log.
Report Run(const Program& program, const std::string& confFilePath, int scanSeconds,
           std::span<const Check> checks, const Disk& disk);

}  // namespace tavro::check

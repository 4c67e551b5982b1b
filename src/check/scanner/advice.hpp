#pragma once

#include <string>

#include "check/check.hpp"
#include "check/scanner/scanner_check.hpp"

// What to do, in the words of the platform's tools: one line each.
namespace tavro::check::scanner {

// A port to give as an example: "/dev/ttyACM0", "COM3".
std::string ExamplePort();
// The configured port is not there.
std::string MissingFix();
// Why the holder of a port could not be named.
std::string UnnamedHolder();
// The port is held by another program.
std::string HeldFix(const Program& program);
// This user may not open the port: what was found, and what to do.
std::string DeniedDetail(const Access& access, const std::string& user);
std::string DeniedFix(const Access& access, const std::string& user, const Program& program);

}  // namespace tavro::check::scanner

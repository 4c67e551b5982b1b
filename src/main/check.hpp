#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "check/browser_check.hpp"
#include "check/check.hpp"
#include "check/run.hpp"
#include "check/service_host_check.hpp"
#include "check/web_front_check.hpp"
#include "config/config.hpp"

namespace tavro::main {

// -check: writes the report on this computer to standard output and gives
// the process's exit status. `devices` are the checks of the program's devices;
// the web front's, which every program has, come before them, and the
// service host and the browsers' policies after them.
inline int RunCheck(const config::CommandLine& line, const check::Program& program,
                    std::vector<check::Check> devices) {
  std::vector<check::Check> checks;
  checks.push_back(check::CheckWebFront);
  for (check::Check& device : devices) {
    checks.push_back(std::move(device));
  }
  checks.push_back(check::ServiceHostCheck());
  checks.push_back([browsers = check::KnownBrowsers(),
                    reader = check::RealPolicyReader()](const check::Context& context) {
    return check::CheckBrowsers(context.config, browsers, reader);
  });
  const check::Report report =
      check::Run(program, line.confFilePath, line.checkScanSeconds, checks, check::RealDisk());
  const std::string text = line.checkJson ? check::Json(report) : check::Text(report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return check::ExitStatus(report);
}

}  // namespace tavro::main

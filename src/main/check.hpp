#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "check/check.hpp"
#include "check/run.hpp"
#include "check/web_front_check.hpp"
#include "config/config.hpp"

namespace tavro::main {

// -check: writes the report on this computer to standard output and gives
// the process's exit status. `devices` are the checks of the program's devices;
// the web front's, which every program has, come before them.
inline int RunCheck(const config::CommandLine& line, const check::Program& program,
                    std::vector<check::Check> devices) {
  std::vector<check::Check> checks;
  checks.push_back(check::CheckWebFront);
  for (check::Check& device : devices) {
    checks.push_back(std::move(device));
  }
  const check::Report report =
      check::Run(program, line.confFilePath, line.checkScanSeconds, checks, check::RealDisk());
  const std::string text = line.checkJson ? check::Json(report) : check::Text(report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return check::ExitStatus(report);
}

}  // namespace tavro::main

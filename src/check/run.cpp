#include "check/run.hpp"

#include "check/config_check.hpp"
#include "version/version.hpp"

namespace tavro::check {

Report Run(const Program& program, const std::string& confFilePath, int scanSeconds,
           std::span<const Check> checks, const Disk& disk) {
  Report report{program.name, std::string(VERSION), OperatingSystem(), {}};
  auto append = [&report](Results results) {
    for (Result& result : results) {
      report.checks.push_back(std::move(result));
    }
  };
  report.checks.push_back({"version", Status::Ok,
                           program.name + " " + std::string(VERSION) + " on " + report.system, ""});
  ConfigFound found = CheckConfiguration(confFilePath);
  append(std::move(found.results));
  const model::config::Config* config = found.config ? &*found.config : nullptr;
  append(CheckOrigins(config));
  const Context context{program, found.path, config, scanSeconds};
  for (const Check& check : checks) {
    append(check(context));
  }
  append(CheckLog(config, program, disk));
  return report;
}

}  // namespace tavro::check

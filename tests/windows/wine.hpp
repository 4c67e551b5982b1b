#pragma once

// What the tests of the Windows programs share: Windows paths to this side's
// files, and Windows programs run to their end under Wine. The prefix and
// the rest of Wine's environment come from the test's environment, or from
// `env`.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/scanner_sim.hpp"
#include "support/temp_dir.hpp"

namespace tavro::testing {

// The path under Wine's Z: drive, which maps the whole file system.
inline std::string WindowsPath(const std::filesystem::path& path) {
  std::string out = "Z:" + path.string();
  std::ranges::replace(out, '/', '\\');
  return out;
}

struct WineRun {
  int status = -1;
  std::string out;  // with Windows's CR LF line ends made LF
  std::string err;
};

inline WineRun RunWine(std::vector<std::string> args,
                       const std::map<std::string, std::string>& env = {}) {
  args.insert(args.begin(), TAVRO_WINE_PATH);
  WineRun run;
  const TempDir cwd;
  run.status = RunProcess(args, cwd.path(), &run.out, &run.err, env).status;
  std::erase(run.out, '\r');
  return run;
}

// What the service_control helper prints, without its last line end.
inline std::string ServiceControl(std::vector<std::string> args,
                                  const std::map<std::string, std::string>& env = {}) {
  args.insert(args.begin(), std::string(TAVRO_WINDOWS_HELPERS) + "/service_control.exe");
  std::string out = RunWine(args, env).out;
  if (out.ends_with('\n')) {
    out.pop_back();
  }
  return out;
}

// The scanner simulator behind COM<number> of a prefix: a link in the
// prefix's dosdevices to the simulator's own link, which follows its
// pseudo-terminal. Tests that run side by side take numbers of their own.
class ComPortScanner {
 public:
  ComPortScanner(const std::filesystem::path& prefix, int number, const TempDir& dir)
      : port_("COM" + std::to_string(number)),
        link_(prefix / "dosdevices" / ("com" + std::to_string(number))),
        sim_(TAVRO_SCANNER_SIM_PATH, dir.path(), "scanner" + std::to_string(number) + ".tty") {
    EXPECT_TRUE(sim_.Ready()) << sim_.Ready().error().message;
    std::filesystem::remove(link_);
    std::filesystem::create_symlink(dir / ("scanner" + std::to_string(number) + ".tty"), link_);
  }
  ~ComPortScanner() { std::filesystem::remove(link_); }
  ComPortScanner(const ComPortScanner&) = delete;
  ComPortScanner& operator=(const ComPortScanner&) = delete;

  // "COM<number>", as conf.json names it.
  const std::string& Port() const { return port_; }
  ScannerSim& Sim() { return sim_; }

 private:
  std::string port_;
  std::filesystem::path link_;
  ScannerSim sim_;
};

}  // namespace tavro::testing

#include "figures.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tavro::bench {
namespace {

namespace fs = std::filesystem;

bool g_overBudget = false;

}  // namespace

void Report(const std::string& figure, double value, const std::string& unit, double budget,
            bool lowerIsBetter) {
  const bool ok = lowerIsBetter ? value <= budget : value >= budget;
  if (!ok) {
    g_overBudget = true;
  }
  std::printf("%-46s %12.3f %-8s budget %s %10.3f  %s\n", figure.c_str(), value, unit.c_str(),
              lowerIsBetter ? "<=" : ">=", budget, ok ? "ok" : "OVER");
  std::fflush(stdout);
}

void Info(const std::string& figure, double value, const std::string& unit) {
  std::printf("%-46s %12.3f %s\n", figure.c_str(), value, unit.c_str());
  std::fflush(stdout);
}

bool OverBudget() {
  return g_overBudget;
}

long RssKiB(int pid) {
  return testing::StatusField(pid, "VmRSS");
}

std::map<int, long> ThreadContextSwitches(int pid) {
  std::map<int, long> switches;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
    const fs::path status = task.path() / "status";
    switches[std::stoi(task.path().filename().string())] =
        std::max(0L, testing::StatusField(status, "voluntary_ctxt_switches")) +
        std::max(0L, testing::StatusField(status, "nonvoluntary_ctxt_switches"));
  }
  return switches;
}

long ContextSwitches(int pid) {
  long total = 0;
  for (const auto& [thread, switches] : ThreadContextSwitches(pid)) {
    total += switches;
  }
  return total;
}

double CpuSeconds(int pid) {
  // The scheduler's own count, in nanoseconds, of each thread's time on a
  // CPU: the clock ticks of /proc/PID/stat are far too coarse for an idle
  // process.
  long long nanoseconds = 0;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
    std::ifstream in(task.path() / "schedstat");
    long long onCpu = 0;
    if (in >> onCpu) {
      nanoseconds += onCpu;
    }
  }
  return static_cast<double>(nanoseconds) / 1e9;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string Device(const std::string& serialPort) {
  return R"("device": {"serial_port": ")" + serialPort + R"("})";
}

void StartOrExit(testing::ServiceUnderTest& service, const testing::ServiceOptions& options) {
  if (const auto started = service.Start(options); !started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    std::exit(2);
  }
}

}  // namespace tavro::bench

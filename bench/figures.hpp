#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/service_under_test.hpp"

// What the benchmarks share: how a figure is printed against its budget,
// and what they read of the process under measurement.
namespace tavro::bench {

// Prints a figure with its budget; one over its budget makes OverBudget true.
void Report(const std::string& figure, double value, const std::string& unit, double budget,
            bool lowerIsBetter = true);
// Prints a figure that has no budget.
void Info(const std::string& figure, double value, const std::string& unit);
bool OverBudget();

// Resident memory in KiB.
long RssKiB(int pid);
// Context switches of every thread of the process: each is a wake-up.
long ContextSwitches(int pid);
// The same per thread, by thread id (in creation order).
std::map<int, long> ThreadContextSwitches(int pid);
// CPU time of the process, user and system, in seconds.
double CpuSeconds(int pid);

double Median(std::vector<double> values);

// The "device" section of conf.json with the scanner's serial port.
std::string Device(const std::string& serialPort);

// Starts the program of `service`, or ends the benchmark.
void StartOrExit(testing::ServiceUnderTest& service, const testing::ServiceOptions& options);

}  // namespace tavro::bench

#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/error.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavro::testing {

// How ServiceUnderTest starts its program.
struct ServiceOptions {
  // Another program to start instead, e.g. a wrapper that runs the one
  // under test in the end; empty: the fixture's own.
  std::string program{};
  // Arguments after the program.
  std::vector<std::string> args{};
  // Further members of the "server" section, e.g. R"("use_ws": true)".
  std::string server{};
  // Further sections of conf.json, e.g. R"("device": {"serial_port": "tty"})".
  std::string sections{};
  // Added to the environment the program inherits.
  std::map<std::string, std::string> env{};
  // The port conf.json names instead of a free one: one that is taken, no
  // port at all (70000), or Port() to start again where the last start served.
  std::optional<int> port{};
};

// A program under test in a folder of its own, serving on a port that was
// free when it started, as the conf.json written there for it says.
class ServiceUnderTest {
 public:
  // `program`: the path of the program under test. Nothing starts yet: the
  // folder is there for what the program needs beside its conf.json.
  explicit ServiceUnderTest(std::string program);
  ~ServiceUnderTest();  // ends the program, then removes the folder
  ServiceUnderTest(const ServiceUnderTest&) = delete;
  ServiceUnderTest& operator=(const ServiceUnderTest&) = delete;

  // Ends the program if it runs, writes conf.json and starts the program in
  // the folder; then waits up to ten seconds for it to accept connections.
  // The error tells what the program wrote to standard error.
  model::Status Start(const ServiceOptions& options = {});

  // The same without the wait: for a program that must fail to start, or
  // whose start the caller times itself.
  void Spawn(const ServiceOptions& options = {});

  // Ends the program (a kill: the tests and the benchmark need no clean end).
  void Stop();

  // The running program, handed over: it runs on, and the next Start starts
  // another beside it.
  std::unique_ptr<Process> Release();

  // The port of the last start.
  std::uint16_t Port() const { return port_; }
  const TempDir& Dir() const { return dir_; }
  // When the program of the last start was started.
  std::chrono::steady_clock::time_point StartedAt() const { return startedAt_; }

  // The running program (after a Start).
  Process& Program();
  Process* operator->() { return &Program(); }

 private:
  std::string program_;
  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
  std::chrono::steady_clock::time_point startedAt_;
};

}  // namespace tavro::testing

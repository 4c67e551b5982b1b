#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavro::testing {

// A child process with its standard output and error captured.
class Process {
 public:
  struct Exit {
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;   // the signal that ended it, or 0
    bool timedOut = false;
  };

  // Starts `argv[0]` (a path) in `cwd` with the current environment plus `env`.
  Process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
          const std::map<std::string, std::string>& env = {});
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until standard error (or output) contains `needle`; false on timeout
  // or when the stream ended without it.
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout);
  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout);
  // Waits until `done` holds for what standard output has so far.
  bool WaitForStdout(const std::function<bool(const std::string&)>& done,
                     std::chrono::milliseconds timeout);

  // Whether the child still runs; never waits.
  bool Running();

  void Signal(int signal);
  int Pid() const { return pid_; }

  // Writes to the child's standard input; CloseStdin ends it.
  void WriteStdin(const std::string& text);
  void CloseStdin();

  // Waits for the child to end; kills it after `timeout`.
  Exit Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  struct Stream {
    int fd = -1;
    std::string data;
    bool closed = false;
    std::thread reader;
  };
  void Read(Stream& stream);
  bool WaitFor(const Stream& stream, const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds timeout);
  void Reaped(int status);

  int pid_ = -1;
  int stdin_ = -1;
  bool reaped_ = false;
  Exit exit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Stream out_;
  Stream err_;
};

// The path of a program found on PATH, or empty.
std::string FindProgram(const std::string& name);

// A number of a /proc status file ("VmRSS" in KiB, "Threads"), or -1.
long StatusField(const std::filesystem::path& status, const std::string& field);
// The same of process `pid`.
long StatusField(int pid, const std::string& field);
// The ids of the threads of process `pid` (/proc/PID/task), in order.
std::set<int> ThreadIds(int pid);
// How many descriptors process `pid` has open: one more for each connection.
long OpenDescriptors(int pid);

// How many TCP connections to local port `port` this machine's side still
// holds open (established, or closed by the peer but not yet by us), over
// IPv4 and IPv6: a server's socket leaves that count when it closes its
// descriptor.
long OpenConnections(std::uint16_t port);

// What a program run as another user needs, put where that user can read it:
// a checkout may sit in a folder only its owner can enter (a home folder,
// `mktemp -d`). A copy of `program` in `dir`, which the caller makes
// readable to that user, and the environment to add: the sanitizer
// runtime's options pointing at a copy of its suppressions there too.
struct RunAsOther {
  std::string program;
  std::map<std::string, std::string> env;
};
RunAsOther ShareForOtherUser(const std::filesystem::path& program,
                             const std::filesystem::path& dir);

// Runs a process to its end. It is killed after ten minutes: a bound on a
// hang, not on the time a build or an install takes on a loaded machine,
// where 20 seconds were once too few for wixl.
Process::Exit RunProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                         std::string* out, std::string* err,
                         const std::map<std::string, std::string>& env = {});

}  // namespace tavro::testing

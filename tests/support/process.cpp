#include "support/process.hpp"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "support/poll.hpp"

extern char** environ;

namespace tavro::testing {

Process::Process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                 const std::map<std::string, std::string>& env) {
  // The child's environment and arguments as posix_spawn takes them.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) {
      envStrings.push_back(entry);
    }
  }
  for (const auto& [key, value] : env) {
    envStrings.push_back(key + "=" + value);
  }
  std::vector<char*> envp;
  for (std::string& e : envStrings) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) {
    argp.push_back(a.data());
  }
  argp.push_back(nullptr);
  const std::string dir = cwd.string();

  ::signal(SIGPIPE, SIG_IGN);  // a child that has ended must not end us through its stdin
  int inPipe[2];
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
      ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // posix_spawn rather than fork: it does not copy this process, which
  // start-up figures would count, and runs nothing of ours in the child.
  // The child starts as a shell would start it: no signal blocked or
  // ignored (a sanitizer runtime in this process may block some).
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t none;
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int failed = ::posix_spawn(&pid_, argp[0], &actions, &attributes, argp.data(), envp.data());
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    for (const int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
      ::close(fd);
    }
    throw std::runtime_error("cannot start " + args.front() + " in " + dir + ": " +
                             std::strerror(failed));
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  stdin_ = inPipe[1];
  out_.fd = outPipe[0];
  err_.fd = errPipe[0];
  out_.reader = std::thread([this] { Read(out_); });
  err_.reader = std::thread([this] { Read(err_); });
}

Process::~Process() {
  CloseStdin();
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  for (Stream* s : {&out_, &err_}) {
    if (s->reader.joinable()) {
      s->reader.join();
    }
    ::close(s->fd);
  }
}

void Process::Read(Stream& stream) {
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(stream.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      stream.closed = true;
      changed_.notify_all();
      return;
    }
    stream.data.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
}

std::string Process::Stdout() const {
  std::lock_guard lock(mutex_);
  return out_.data;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mutex_);
  return err_.data;
}

bool Process::WaitFor(const Stream& stream, const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return done(stream.data) || stream.closed; });
  return done(stream.data);
}

bool Process::WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  return WaitFor(
      err_, [&](const std::string& data) { return data.find(needle) != std::string::npos; },
      timeout);
}

bool Process::WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout) {
  return WaitFor(
      out_, [&](const std::string& data) { return data.find(needle) != std::string::npos; },
      timeout);
}

bool Process::WaitForStdout(const std::function<bool(const std::string&)>& done,
                            std::chrono::milliseconds timeout) {
  return WaitFor(out_, done, timeout);
}

bool Process::Running() {
  if (reaped_) {
    return false;
  }
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) {
    return true;
  }
  Reaped(status);
  return false;
}

void Process::Signal(int signal) {
  ::kill(pid_, signal);
}

void Process::WriteStdin(const std::string& text) {
  std::size_t done = 0;
  while (stdin_ >= 0 && done < text.size()) {
    const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void Process::CloseStdin() {
  if (stdin_ >= 0) {
    ::close(stdin_);
    stdin_ = -1;
  }
}

Process::Exit Process::Wait(std::chrono::milliseconds timeout) {
  if (!reaped_) {
    int status = 0;
    if (!PollUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout,
                   std::chrono::milliseconds(5))) {
      exit_.timedOut = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    Reaped(status);
  }
  // The output is complete once both pipes are closed.
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return out_.closed && err_.closed; });
  return exit_;
}

void Process::Reaped(int status) {
  reaped_ = true;
  if (WIFEXITED(status)) {
    exit_.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit_.signal = WTERMSIG(status);
  }
}

long StatusField(const std::filesystem::path& status, const std::string& field) {
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

long StatusField(int pid, const std::string& field) {
  return StatusField(std::filesystem::path("/proc") / std::to_string(pid) / "status", field);
}

long OpenDescriptors(int pid) {
  std::error_code error;
  long count = 0;
  for (std::filesystem::directory_iterator it(
           std::filesystem::path("/proc") / std::to_string(pid) / "fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

std::set<int> ThreadIds(int pid) {
  std::set<int> ids;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    ids.insert(std::stoi(task.path().filename().string()));
  }
  return ids;
}

long OpenConnections(std::uint16_t port) {
  // /proc/net/tcp: "sl local_address rem_address st ...", the local address
  // as hexadecimal "ADDRESS:PORT", the state as hexadecimal: 01 established,
  // 03 SYN received, 08 close wait.
  long count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the heading
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot;
      std::string local;
      std::string remote;
      std::string state;
      fields >> slot >> local >> remote >> state;
      const std::size_t colon = local.rfind(':');
      if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) {
        continue;
      }
      if (state == "01" || state == "03" || state == "08") {
        ++count;
      }
    }
  }
  return count;
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return {};
}

RunAsOther ShareForOtherUser(const std::filesystem::path& program,
                             const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  constexpr fs::perms kReadable = fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read;
  RunAsOther shared{.program = (dir / program.filename()).string(), .env = {}};
  fs::copy_file(program, shared.program, fs::copy_options::overwrite_existing);
  fs::permissions(shared.program, kReadable | fs::perms::owner_exec | fs::perms::group_exec |
                                      fs::perms::others_exec);
  // TSAN_OPTIONS=...:suppressions=PATH:...
  if (const char* options = std::getenv("TSAN_OPTIONS"); options != nullptr) {
    std::string rewritten;
    std::string_view rest = options;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      std::string option(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (const std::string key = "suppressions="; option.starts_with(key)) {
        const fs::path copy = dir / "tsan.supp";
        fs::copy_file(option.substr(key.size()), copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, kReadable);
        option = key + copy.string();
      }
      rewritten += (rewritten.empty() ? "" : ":") + option;
    }
    shared.env["TSAN_OPTIONS"] = rewritten;
  }
  return shared;
}

Process::Exit RunProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                         std::string* out, std::string* err,
                         const std::map<std::string, std::string>& env) {
  Process process(argv, cwd, env);
  const Process::Exit exit = process.Wait(std::chrono::minutes(10));
  if (out != nullptr) {
    *out = process.Stdout();
  }
  if (err != nullptr) {
    *err = process.Stderr();
  }
  return exit;
}

}  // namespace tavro::testing

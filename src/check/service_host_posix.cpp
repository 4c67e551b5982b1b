// systemd is asked through systemctl, run as a child process: it is there
// wherever systemd is, speaks D-Bus (or systemd's private socket) for us,
// and keeps the programs free of a D-Bus library or a hand-made client of
// its wire protocol for the one look a check takes.
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check/service_host_check.hpp"
#include "os/error.hpp"
#include "os/fd_posix.hpp"

extern char** environ;

namespace tavro::check {
namespace {

// systemctl answers within milliseconds; a systemd that hangs must not hang
// the check.
constexpr std::chrono::seconds kTimeout{5};

struct SpawnActions {
  posix_spawn_file_actions_t actions{};
  SpawnActions() { ::posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// Runs `argv` (no shell) with standard input from /dev/null; its standard
// output when it ends with 0 within the time-out.
model::Result<std::string> run(const std::vector<std::string>& argv) {
  const std::string what = argv.front() + " " + argv.at(1);
  auto out = os::MakePipe(0);
  if (!out) {
    return std::unexpected(out.error());
  }
  auto err = os::MakePipe(0);
  if (!err) {
    return std::unexpected(err.error());
  }
  SpawnActions spawn;
  ::posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&spawn.actions, out->write.get(), 1);
  ::posix_spawn_file_actions_adddup2(&spawn.actions, err->write.get(), 2);
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  if (const int error =
          ::posix_spawnp(&pid, args[0], &spawn.actions, nullptr, args.data(), environ);
      error != 0) {
    return std::unexpected(os::CallError("posix_spawn " + argv.front(), error));
  }
  out->write.reset();
  err->write.reset();

  std::array<std::string, 2> text;
  std::array<pollfd, 2> fds = {pollfd{out->read.get(), POLLIN, 0},
                               pollfd{err->read.get(), POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  bool timedOut = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      break;
    }
    for (std::size_t i = 0; i < fds.size() && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        text[i].append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
      }
    }
  }
  if (timedOut) {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    return model::Fail(what + " gave no answer within " + std::to_string(kTimeout.count()) + " s");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string how = WIFEXITED(status)
                                ? "ended with status " + std::to_string(WEXITSTATUS(status))
                                : "ended by signal " + std::to_string(WTERMSIG(status));
    const std::string said = trimmed(text[1]);
    return model::Fail(what + " " + how + (said.empty() ? "" : ": " + said));
  }
  return text[0];
}

}  // namespace

Check ServiceHostCheck() {
  const Systemd systemd{
      .running =
          [] {
            // sd_booted()'s test: systemd makes this folder at its start.
            struct stat info {};
            return ::lstat("/run/systemd/system/", &info) == 0 && S_ISDIR(info.st_mode);
          },
      .show = [](const std::string& unit) -> model::Result<UnitState> {
        auto out =
            run({"systemctl", "show", unit, "-p", "LoadState", "-p", "UnitFileState", "-p",
                 "ActiveState", "-p", "SubState", "-p", "ExecStart", "-p", "WorkingDirectory"});
        if (!out) {
          return std::unexpected(out.error());
        }
        return ParseSystemctlShow(*out);
      },
  };
  return [systemd](const Context& context) { return CheckSystemdUnit(context, systemd); };
}

}  // namespace tavro::check

// The service host wrapper under systemd. A process that systemd started
// (it sets NOTIFY_SOCKET for Type=notify units and INVOCATION_ID for every
// unit) runs as a service: it tells systemd when it is ready and when it
// stops, and logs to syslog, which the journal keeps. Otherwise it runs
// interactively until Ctrl+C.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>

#include "os/error.hpp"
#include "os/fd_posix.hpp"
#include "windows_service/wrapper.hpp"

namespace tavro::windows_service::wrapper {
namespace {

bool StartedBySystemd() {
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  return set("NOTIFY_SOCKET") || set("INVOCATION_ID");
}

// Sends one state line to systemd's notification socket, when it gave one:
// a datagram to a path, or to an abstract name written with a leading "@".
model::Status Notify(const char* state) {
  const char* socketName = std::getenv("NOTIFY_SOCKET");
  if (socketName == nullptr || *socketName == '\0') {
    return {};
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(socketName);
  if (length >= sizeof address.sun_path || (socketName[0] != '/' && socketName[0] != '@')) {
    return model::Fail(std::string("NOTIFY_SOCKET is not a socket address: ") + socketName);
  }
  std::memcpy(address.sun_path, socketName, length);
  if (socketName[0] == '@') {
    address.sun_path[0] = '\0';
  }
  const os::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return std::unexpected(os::LastError("socket"));
  }
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  if (::sendto(fd.get(), state, std::strlen(state), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), size) < 0) {
    return std::unexpected(os::LastError(std::string("sendto ") + socketName));
  }
  return {};
}

class SyslogLogger final : public Logger {
 public:
  explicit SyslogLogger(const std::string& name) : name_(name) {
    ::openlog(name_.c_str(), LOG_PID, LOG_DAEMON);
  }
  ~SyslogLogger() { ::closelog(); }
  SyslogLogger(const SyslogLogger&) = delete;
  SyslogLogger& operator=(const SyslogLogger&) = delete;
  void Error(std::string_view message) override {
    ::syslog(LOG_ERR, "%.*s", static_cast<int>(message.size()), message.data());
  }

 private:
  const std::string name_;  // openlog keeps the pointer
};

class SystemdService final : public Service {
 public:
  SystemdService(Program& program, ServiceConfig config, Started started)
      : program_(program),
        config_(std::move(config)),
        service_(started == Started::ByServiceManager) {
    if (service_) {
      syslog_.emplace(config_.Name);
    }
  }

  model::Result<Logger*> GetLogger() override {
    if (!service_) {
      return &ConsoleLogger();
    }
    return &*syslog_;
  }

  model::Result<RunEnd> Run() override {
    // Blocked before the program starts its threads, which inherit the
    // mask, so that only this thread takes the signals, in sigwait.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &stop, nullptr); rc != 0) {
      return std::unexpected(os::CallError("pthread_sigmask", rc));
    }
    // Ready once it serves, not once started: a configuration, log file or
    // port that cannot be used ends the start-up sequence, and systemd is to
    // report that start as failed, not as a start that failed afterwards.
    auto serving = [this] {
      if (!service_) {
        return;
      }
      if (auto ready = Notify("READY=1"); !ready) {
        // systemd ends a notify unit that never gets ready; say why.
        if (auto logger = GetLogger()) {
          (*logger)->Error(ready.error().message);
        }
      }
    };
    // The program has logged why: end as after a fatal entry, which systemd
    // reports as a failed start (or a failure) and restarts after its delay.
    auto failed = [](const Failure&) { std::_Exit(1); };
    if (auto started = program_.Start(serving, failed); !started) {
      return std::unexpected(started.error());
    }
    int signal = 0;
    ::sigwait(&stop, &signal);
    if (service_) {
      (void)Notify("STOPPING=1");
    }
    if (auto stopped = program_.Stop(); !stopped) {
      return std::unexpected(stopped.error());
    }
    return RunEnd::Stopped;
  }

 private:
  Program& program_;
  const ServiceConfig config_;
  const bool service_;
  std::optional<SyslogLogger> syslog_;  // a service run's; the journal keeps it
};

}  // namespace

model::Result<Started> HowStarted() {
  return StartedBySystemd() ? Started::ByServiceManager : Started::ByUser;
}

model::Status RefuseRun(const ServiceConfig&, Failure) {
  return {};
}

model::Result<std::unique_ptr<Service>> New(Program& program, const ServiceConfig& config,
                                            Started started) {
  if (config.Name.empty()) {
    return model::Fail("the service has no name");
  }
  return std::make_unique<SystemdService>(program, config, started);
}

}  // namespace tavro::windows_service::wrapper

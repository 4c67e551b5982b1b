#include <chrono>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// What systemd is to a Type=notify service: the socket that receives its
// state lines, at a path or under an abstract name ("@…").
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name.copy(address.sun_path, sizeof address.sun_path - 1);
    if (name.starts_with("@")) {
      address.sun_path[0] = '\0';
    }
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), size), 0) << name;
    const timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The next datagram, or empty after 10 s.
  std::string Receive() {
    char buffer[256];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

  // What has come and not been received yet, a line each; never waits.
  std::string Pending() {
    std::string lines;
    char buffer[256];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      lines += std::string(buffer, static_cast<std::size_t>(n)) + "\n";
    }
    return lines;
  }

  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  int fd_ = -1;
};

class ServiceHostTest : public ::testing::Test {
 protected:
  // The probe with the service host, a valid configuration and a web front
  // that serves until the process ends. `env` adds to the environment; a run
  // is interactive unless it sets systemd's variables.
  std::unique_ptr<testing::Process> Start(std::map<std::string, std::string> env = {},
                                          std::vector<std::string> args = {}) {
    env.emplace("PROBE_HOST", "service");
    env.emplace("PROBE_WEB_FRONT", "block");
    env.emplace("NOTIFY_SOCKET", "");
    env.emplace("INVOCATION_ID", "");
    args.insert(args.begin(), TAVRO_PROBE_PATH);
    return std::make_unique<testing::Process>(args, dir_.path(), env);
  }

  testing::TempDir dir_;
};

TEST_F(ServiceHostTest, AnInteractiveRunStopsOnAnInterruptWithDestroyAndStatusZero) {
  testing::WriteFile(dir_ / "conf.json", "{}");
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(::strsignal(signal));
    const auto probe = Start();
    ASSERT_TRUE(probe->WaitForStdout("Init()\n", 10s)) << probe->Stderr();
    probe->Signal(signal);
    const auto exit = probe->Wait();
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(probe->Stdout(), "Init()\nDestroy\n");
    EXPECT_THAT(probe->Stderr(), Not(HasSubstr("E: ")));
  }
}

TEST_F(ServiceHostTest, AServiceRunTellsSystemdWhenItIsReadyAndWhenItStops) {
  testing::WriteFile(dir_ / "conf.json", "{}");
  for (const std::string& name :
       {(dir_ / "notify").string(), "@tavro-test-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    NotifySocket systemd(name);
    const auto probe = Start({{"NOTIFY_SOCKET", name}});
    EXPECT_EQ(systemd.Receive(), "READY=1");
    ASSERT_TRUE(probe->WaitForStdout("Init()\n", 10s)) << probe->Stderr();
    probe->Signal(SIGTERM);
    EXPECT_EQ(systemd.Receive(), "STOPPING=1");
    const auto exit = probe->Wait();
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(probe->Stdout(), "Init()\nDestroy\n");
    // A service's own errors go to the journal, never to standard error.
    EXPECT_THAT(probe->Stderr(), Not(HasSubstr("E: ")));
  }
}

// Nor is systemd told that it is ready: a start that fails is a failed start
// (systemctl start says so), not a service that failed once running.
TEST_F(ServiceHostTest, FailuresOfTheStartUpSequenceEndTheProcessWithoutDestroy) {
  const struct {
    std::string what;
    std::vector<std::string> args;
    std::string webFront;
    int status;
    std::string err;
  } cases[] = {
      {"a missing configuration",
       {"-confFilePath", "absent.json"},
       "block",
       1,
       "Config read error: "},
      {"a bad command line", {"-x"}, "block", 2, "flag provided but not defined: -x"},
      {"a failing web front", {}, "fail", 1, "Web server run error: "},
  };
  testing::WriteFile(dir_ / "conf.json", "{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NotifySocket systemd((dir_ / "notify").string());
    const auto probe =
        Start({{"NOTIFY_SOCKET", systemd.Name()}, {"PROBE_WEB_FRONT", c.webFront}}, c.args);
    const auto exit = probe->Wait();
    EXPECT_EQ(exit.status, c.status);
    EXPECT_THAT(probe->Stdout(), Not(HasSubstr("Destroy")));
    EXPECT_THAT(probe->Stderr(), HasSubstr(c.err));
    EXPECT_THAT(probe->Stderr(), Not(HasSubstr("E: ")));
    EXPECT_EQ(systemd.Pending(), "");
    std::filesystem::remove(dir_ / "notify");
  }
}

}  // namespace
}  // namespace tavro

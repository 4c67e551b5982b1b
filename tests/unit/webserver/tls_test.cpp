#include "webserver/tls.hpp"

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/certificates.hpp"
#include "support/temp_dir.hpp"

namespace tavro::webserver {
namespace {

using Clock = std::chrono::steady_clock;

// What a load in a program started on a terminal showed.
struct TerminalLoad {
  std::string terminal;  // what it wrote to the terminal
  std::string result;    // "locked: " or "other: " and the error's message, or "loaded"
  bool ended = false;    // before the deadline, without an answer from the terminal
};

// Loads `cert` and `key` in a child process whose controlling terminal and
// standard input are a pseudo-terminal of its own, as a console is to a
// program started from it: where OpenSSL asks for a pass phrase and waits for
// the answer. Nothing is ever typed; a child that has not ended by the
// deadline is killed.
TerminalLoad LoadOnATerminal(const std::string& cert, const std::string& key) {
  TerminalLoad load;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  int result[2];
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::pipe2(result, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pseudo-terminal or pipe";
    return load;
  }
  const std::string terminalPath = ::ptsname(master);
  const pid_t child = ::fork();
  if (child == 0) {
    // The first terminal a session leader opens becomes its controlling one.
    const int terminal = ::setsid() < 0 ? -1 : ::open(terminalPath.c_str(), O_RDWR);
    if (terminal < 0 || ::dup2(terminal, STDIN_FILENO) < 0) {
      std::_Exit(3);
    }
    const auto loaded = LoadTlsContext(cert, key);
    const std::string text = loaded ? "loaded"
                             : loaded.error().fault == TlsFault::LockedKey
                                 ? "locked: " + loaded.error().error.message
                                 : "other: " + loaded.error().error.message;
    (void)!::write(result[1], text.data(), text.size());
    std::_Exit(0);
  }
  ::close(result[1]);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  bool resultOpen = true;
  // A question on the terminal is the end: nothing will answer it.
  while (resultOpen && load.terminal.empty() && Clock::now() < deadline) {
    pollfd fds[] = {{result[0], POLLIN, 0}, {master, POLLIN, 0}};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buffer[256];
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(result[0], buffer, sizeof buffer);
      if (n > 0) {
        load.result.append(buffer, static_cast<std::size_t>(n));
      } else {
        resultOpen = false;
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      load.terminal.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
  }
  load.ended = !resultOpen;
  if (!load.ended) {
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  load.ended = load.ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  ::close(result[0]);
  ::close(master);
  return load;
}

// A key locked with a pass phrase fails to load at once with what to do,
// in either form OpenSSL writes one, from a program started on a terminal:
// nothing is asked there, and so nothing waits for an answer.
TEST(TlsTest, ALockedKeyIsRefusedAtOnceWithoutAskingForItsPassPhrase) {
  const testing::TempDir dir;
  const testing::TestCertificate certificate({});
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  testing::WriteFile(cert, certificate.CertificatePem());
  testing::WriteFile(key, certificate.KeyPem());
  // The same files without the lock load.
  const TerminalLoad unlocked = LoadOnATerminal(cert, key);
  EXPECT_TRUE(unlocked.ended);
  EXPECT_EQ(unlocked.result, "loaded");

  for (const testing::KeyForm form : {testing::KeyForm::Pkcs8, testing::KeyForm::Traditional}) {
    SCOPED_TRACE(form == testing::KeyForm::Pkcs8 ? "PKCS #8" : "traditional");
    testing::WriteFile(key, certificate.EncryptedKeyPem(form));
    const TerminalLoad locked = LoadOnATerminal(cert, key);
    EXPECT_EQ(locked.terminal, "");
    EXPECT_TRUE(locked.ended);
    EXPECT_EQ(locked.result,
              "locked: tls: the private key in " + key +
                  " is locked with a pass phrase, which is not supported: nobody is there to type "
                  "it when the service starts. Write the key without a pass phrase (openssl pkey "
                  "-in " +
                  key +
                  " -out key-plain.pem asks for it once), let only the service's user read the "
                  "new file, and set \"key_file_path\" to it");
  }
}

}  // namespace
}  // namespace tavro::webserver

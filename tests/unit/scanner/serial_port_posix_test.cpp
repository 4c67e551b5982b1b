#include <array>
#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scanner/serial_port.hpp"
#include "support/poll.hpp"

namespace tavro::scanner {
namespace {

using ::testing::AnyOf;

// The far end of a pseudo-terminal plays the scanner.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    path_ = ::ptsname(master_);
  }
  ~PseudoTerminal() { Unplug(); }

  const std::string& Path() const { return path_; }
  void Send(std::string_view bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void Unplug() {
    if (master_ >= 0) {
      ::close(master_);
      master_ = -1;
    }
  }

 private:
  int master_ = -1;
  std::string path_;
};

// Whether the terminal at `path` is marked exclusive: others cannot open it,
// or root, who can, reads the mark.
bool IsExclusive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    EXPECT_EQ(errno, EBUSY) << path;
    return errno == EBUSY;
  }
  int exclusive = 0;
  EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
  ::close(fd);
  return exclusive != 0;
}

std::string ReadAll(SerialPort& port) {
  std::string out;
  std::array<std::uint8_t, 32> buffer;
  while (true) {
    auto n = port.Read(buffer);
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) {
      return out;
    }
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

TEST(PosixSerialPortTest, DeliversTheBytesThatArriveAndZeroOnASilentLine) {
  PseudoTerminal pty;
  auto port = OpenSerialPort(pty.Path());
  ASSERT_TRUE(port.has_value()) << port.error().message;
  // Raw, 8N1, 115200, no flow control: bytes pass untranslated.
  const std::string barcode("\x02\x00\r\n\x11\x13\x7f\xff\x03 bytes", 15);
  pty.Send(barcode);
  EXPECT_EQ(ReadAll(**port), barcode);

  termios tio{};
  const int fd = ::open(pty.Path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {  // TIOCEXCL stops everyone but root
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    ::close(fd);
    EXPECT_EQ(::cfgetispeed(&tio), B115200);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
  }
}

TEST(PosixSerialPortTest, AnUnpluggedDeviceIsAnErrorNotASilentLine) {
  PseudoTerminal pty;
  auto port = OpenSerialPort(pty.Path());
  ASSERT_TRUE(port.has_value()) << port.error().message;
  pty.Unplug();
  std::array<std::uint8_t, 32> buffer;
  const auto read = (*port)->Read(buffer);
  ASSERT_FALSE(read.has_value());
  EXPECT_FALSE(read.error().message.empty());
}

// Whether thread `tid` of this process waits in the kernel (state S).
bool Waits(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may hold anything; the state follows it.
  const std::size_t name = line.rfind(')');
  return name != std::string::npos && name + 2 < line.size() && line[name + 2] == 'S';
}

TEST(PosixSerialPortTest, CloseEndsAWaitingRead) {
  PseudoTerminal pty;
  auto port = OpenSerialPort(pty.Path());
  ASSERT_TRUE(port.has_value()) << port.error().message;
  std::promise<std::string> result;
  std::atomic<pid_t> readerId{0};
  // Stopped and joined however the test ends, also by a failed ASSERT: a
  // reader that Close never reaches then ends with the test, which fails,
  // instead of ending the whole binary.
  std::jthread reader([&](std::stop_token stop) {
    readerId = ::gettid();
    std::array<std::uint8_t, 32> buffer;
    // Without Close this would loop on silent reads until the test ends.
    while (!stop.stop_requested()) {
      auto read = (*port)->Read(buffer);
      if (!read) {
        result.set_value(read.error().message);
        return;
      }
    }
  });
  // Closed while the reader waits for bytes.
  ASSERT_TRUE(testing::PollUntil([&] { return readerId != 0 && Waits(readerId); },
                                 std::chrono::seconds(5), std::chrono::milliseconds(1)));
  (*port)->Close();
  auto message = result.get_future();
  ASSERT_EQ(message.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(message.get(), "serial port is closed");
}

TEST(PosixSerialPortTest, OpenFailuresNameTheCallAndThePort) {
  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"/dev/no-such-scanner", "open /dev/no-such-scanner: No such file or directory"},
      {"", "open : No such file or directory"},
      // Opened, but not a terminal: the first terminal call refuses it.
      {"/dev/null", "ioctl TIOCEXCL /dev/null: Inappropriate ioctl for device"},
  };
  for (const Case& c : cases) {
    auto port = OpenSerialPort(c.name);
    ASSERT_FALSE(port.has_value()) << c.name;
    EXPECT_EQ(port.error().message, c.message);
  }

  // A port held open: TIOCEXCL refuses others the open; root, who passes
  // it, meets the lock.
  PseudoTerminal pty;
  auto first = OpenSerialPort(pty.Path());
  ASSERT_TRUE(first.has_value());
  auto second = OpenSerialPort(pty.Path());
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().message, AnyOf("open " + pty.Path() + ": Device or resource busy",
                                            "open " + pty.Path() + ": in use by another program"));
  // The one that gave up leaves the holder's mark alone.
  EXPECT_TRUE(IsExclusive(pty.Path()));
}

TEST(PosixSerialPortTest, AClosedPortCanBeOpenedAgainWhileTheScannerStaysPlugged) {
  // The mark would outlive the close on a pseudo-terminal whose far end is
  // open, and a service not run as root could not open its port again.
  PseudoTerminal pty;
  for (const bool closeFirst : {true, false}) {
    auto port = OpenSerialPort(pty.Path());
    ASSERT_TRUE(port.has_value()) << port.error().message;
    ASSERT_TRUE(IsExclusive(pty.Path()));
    if (closeFirst) {
      (*port)->Close();
    } else {
      port->reset();
    }
    EXPECT_FALSE(IsExclusive(pty.Path())) << (closeFirst ? "after Close" : "after destruction");
  }
}

}  // namespace
}  // namespace tavro::scanner

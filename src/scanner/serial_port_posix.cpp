#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "os/error.hpp"
#include "os/fd_posix.hpp"
#include "scanner/serial_port.hpp"

namespace tavro::scanner {
namespace {

constexpr int kReadTimeoutMs = 500;

// A terminal this program made exclusive (TIOCEXCL). The mark is the
// terminal's, not the descriptor's: on a pseudo-terminal whose far end stays
// open it outlives the close, and every later open but root's fails with
// EBUSY, the service's own next open among them. So it is cleared first.
struct ExclusiveTerminalTraits {
  using Handle = int;
  static constexpr int kEmpty = -1;
  static bool IsValid(int fd) noexcept { return fd >= 0; }
  static void Close(int fd) noexcept {
    ::ioctl(fd, TIOCNXCL);
    os::FdTraits::Close(fd);
  }
};
using ExclusiveTerminal = os::UniqueResource<ExclusiveTerminalTraits>;

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(std::string name, ExclusiveTerminal port, os::Pipe wake)
      : name_(std::move(name)), port_(std::move(port)), wake_(std::move(wake)) {}

  model::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::lock_guard lock(io_);
    if (closed_) {
      return model::Fail("serial port is closed");
    }
    pollfd fds[2] = {{port_.get(), POLLIN, 0}, {wake_.read.get(), POLLIN, 0}};
    int ready;
    do {
      ready = ::poll(fds, 2, kReadTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
      return std::unexpected(os::LastError("poll " + name_));
    }
    if (fds[1].revents != 0 || closed_) {
      return model::Fail("serial port is closed");
    }
    if (ready == 0) {
      return 0;  // a silent line
    }
    if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t n = ::read(port_.get(), buffer.data(), buffer.size());
      if (n > 0) {
        return static_cast<std::size_t>(n);
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
          return 0;
        }
        return std::unexpected(os::LastError("read " + name_));
      }
      // Readable yet nothing to read: the device has gone.
      return model::Fail("device disconnected");
    }
    // POLLHUP, POLLERR or POLLNVAL: unplugged, or the terminal hung up.
    return model::Fail("device disconnected");
  }

  void Close() override {
    closed_ = true;
    const char wake = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.write.get(), &wake, 1);
    std::lock_guard lock(io_);  // a Read in progress returns promptly
    port_.reset();
  }

 private:
  std::mutex io_;
  std::atomic<bool> closed_{false};
  const std::string name_;
  ExclusiveTerminal port_;
  os::Pipe wake_;
};

}  // namespace

model::Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& name) {
  // Every step names its call and the port; the descriptor closes on every
  // failure with its owner.
  const auto fail = [&](std::string_view call) {
    return std::unexpected(os::LastError(std::string(call) + " " + name));
  };
  auto opened = os::Open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  // No other program may hold the port: TIOCEXCL keeps others from opening
  // it, the lock keeps out those that may bypass that (root). The lock comes
  // first: a port held by another must keep its mark when this one gives up.
  if (::flock(opened->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return model::Fail("open " + name + ": in use by another program");
    }
    return fail("flock");
  }
  if (::ioctl(opened->get(), TIOCEXCL) != 0) {
    return fail("ioctl TIOCEXCL");
  }
  ExclusiveTerminal port(opened->release());
  termios tio{};
  if (::tcgetattr(port.get(), &tio) != 0) {
    return fail("tcgetattr");
  }
  ::cfmakeraw(&tio);
  static_assert(BAUD == 115200, "termios names its speeds: B115200 must follow BAUD");
  ::cfsetispeed(&tio, B115200);
  ::cfsetospeed(&tio, B115200);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(port.get(), TCSANOW, &tio) != 0) {
    return fail("tcsetattr");
  }
  // DTR up powers many scanners; RTS down. Terminals without modem lines
  // (pseudo-terminals) refuse these, which is harmless.
  int dtr = TIOCM_DTR;
  int rts = TIOCM_RTS;
  ::ioctl(port.get(), TIOCMBIS, &dtr);
  ::ioctl(port.get(), TIOCMBIC, &rts);
  ::tcflush(port.get(), TCIFLUSH);

  // Close wakes a waiting Read through this pipe.
  auto wake = os::MakePipe(O_NONBLOCK);
  if (!wake) {
    return std::unexpected(wake.error());
  }
  return std::make_unique<PosixSerialPort>(name, std::move(port), std::move(*wake));
}

}  // namespace tavro::scanner

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

#include "scanner/serial_port.hpp"

namespace tavro::scanner {
namespace {

constexpr int kReadTimeoutMs = 500;

std::string SystemText(int error) {
  return std::system_category().message(error);
}

// A descriptor that closes with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(Fd port, Fd wakeRead, Fd wakeWrite)
      : port_(std::move(port)), wakeRead_(std::move(wakeRead)), wakeWrite_(std::move(wakeWrite)) {}

  tavro::model::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::lock_guard lock(io_);
    if (closed_) {
      return tavro::model::Fail("serial port is closed");
    }
    pollfd fds[2] = {{port_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    int ready;
    do {
      ready = ::poll(fds, 2, kReadTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
      return tavro::model::Fail(SystemText(errno));
    }
    if (fds[1].revents != 0 || closed_) {
      return tavro::model::Fail("serial port is closed");
    }
    if (ready == 0) {
      return 0;  // a silent line
    }
    if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t n = ::read(port_.get(), buffer.data(), buffer.size());
      if (n > 0) {
        return static_cast<std::size_t>(n);
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return 0;
      }
      // Readable yet nothing to read: the device has gone.
      return tavro::model::Fail(n == 0 ? "device disconnected" : SystemText(errno));
    }
    // POLLHUP, POLLERR or POLLNVAL: unplugged, or the terminal hung up.
    return tavro::model::Fail("device disconnected");
  }

  void Close() override {
    closed_ = true;
    const char wake = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_.get(), &wake, 1);
    std::lock_guard lock(io_);  // a Read in progress returns promptly
    port_.Reset();
  }

 private:
  std::mutex io_;
  std::atomic<bool> closed_{false};
  Fd port_;
  Fd wakeRead_;
  Fd wakeWrite_;
};

}  // namespace

tavro::model::Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& name) {
  const auto fail = [&](const std::string& reason) {
    return tavro::model::Fail("open " + name + ": " + reason);
  };
  Fd port(::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (port.get() < 0) {
    return fail(SystemText(errno));
  }
  // No other program may hold the port: TIOCEXCL keeps others from opening
  // it, the lock keeps out those that may bypass that (root).
  if (::ioctl(port.get(), TIOCEXCL) != 0) {
    return fail(SystemText(errno));
  }
  if (::flock(port.get(), LOCK_EX | LOCK_NB) != 0) {
    return fail(errno == EWOULDBLOCK ? "in use by another program" : SystemText(errno));
  }
  termios tio{};
  if (::tcgetattr(port.get(), &tio) != 0) {
    return fail(SystemText(errno));
  }
  ::cfmakeraw(&tio);
  ::cfsetispeed(&tio, B115200);
  ::cfsetospeed(&tio, B115200);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(port.get(), TCSANOW, &tio) != 0) {
    return fail(SystemText(errno));
  }
  // DTR up powers many scanners; RTS down. Terminals without modem lines
  // (pseudo-terminals) refuse these, which is harmless.
  int dtr = TIOCM_DTR;
  int rts = TIOCM_RTS;
  ::ioctl(port.get(), TIOCMBIS, &dtr);
  ::ioctl(port.get(), TIOCMBIC, &rts);
  ::tcflush(port.get(), TCIFLUSH);

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return fail(SystemText(errno));
  }
  return std::make_unique<PosixSerialPort>(std::move(port), Fd(wake[0]), Fd(wake[1]));
}

}  // namespace tavro::scanner

#include "vpcd_link.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <iostream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "os/error.hpp"

namespace tavro::tools {
namespace {

constexpr std::uint8_t kPowerOff = 0x00;
constexpr std::uint8_t kPowerOn = 0x01;
constexpr std::uint8_t kReset = 0x02;
constexpr std::uint8_t kGetAtr = 0x04;

// pcscd polls its readers about every 0.4 s, and not at all when it is gone
// without closing the connection.
constexpr auto kRemoveTimeout = std::chrono::seconds(5);

// Closes a descriptor on the failure paths of Insert.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

model::Status SetOption(int fd, int level, int option, const char* what) {
  const int on = 1;
  if (::setsockopt(fd, level, option, &on, sizeof on) != 0) {
    return std::unexpected(os::LastError(what));
  }
  return {};
}

// Reads exactly `size` bytes; an error also when the reader closed the connection.
model::Status ReadExactly(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // vpcd writes a message's length and its payload separately, and its end
    // waits for our acknowledgement of the first before it sends the second
    // (Nagle): a delayed acknowledgement would hold up every message by some
    // 40 ms. Quick acknowledgement is not sticky, so it is asked for each time.
    (void)SetOption(fd, IPPROTO_TCP, TCP_QUICKACK, "setsockopt TCP_QUICKACK");
    const ssize_t n = ::recv(fd, data + done, size - done, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::unexpected(os::LastError("recv"));
    }
    if (n == 0) {
      return model::Fail("the reader closed the connection");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

model::Result<std::unique_ptr<VpcdLink>> VpcdLink::Insert(const std::string& host,
                                                          std::uint16_t port,
                                                          std::unique_ptr<Card> card, Bytes atr,
                                                          LinkBehaviour behaviour, std::string name,
                                                          bool trace) {
  const std::string where = host + ":" + std::to_string(port);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    return model::Fail("not an IPv4 address: " + host);
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    return std::unexpected(os::LastError("socket"));
  }
  // Our answers go out at once, each in one piece.
  if (auto done = SetOption(fd.get(), IPPROTO_TCP, TCP_NODELAY, "setsockopt TCP_NODELAY"); !done) {
    return std::unexpected(done.error());
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(os::LastError("connect " + where));
  }
  return std::unique_ptr<VpcdLink>(new VpcdLink(fd.release(), std::move(card), std::move(atr),
                                                behaviour, std::move(name), trace));
}

VpcdLink::VpcdLink(int fd, std::unique_ptr<Card> card, Bytes atr, LinkBehaviour behaviour,
                   std::string name, bool trace)
    : fd_(fd),
      card_(std::move(card)),
      atr_(std::move(atr)),
      behaviour_(behaviour),
      name_(std::move(name)),
      trace_(trace),
      thread_([this](std::stop_token stop) { Serve(std::move(stop)); }) {}

VpcdLink::~VpcdLink() {
  // vpcd learns that its card is gone only when a read of the connection
  // fails, and it reads only after sending: a card that simply closed would
  // be taken for still present if a new card's connection were accepted
  // before vpcd's next attempt (pcscd might then never power it on). So the
  // card stops sending and answering, and waits for vpcd's next message to
  // find the end of the stream and close the connection; pcscd sees the
  // card gone in the same round of its polling.
  thread_.request_stop();  // also ends a delay in progress
  ::shutdown(fd_, SHUT_WR);
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kRemoveTimeout, [this] { return ended_.has_value(); });
  }
  ::shutdown(fd_, SHUT_RDWR);  // wakes a blocked recv, should vpcd not have answered
  thread_.join();
  ::close(fd_);
}

model::Status VpcdLink::WaitForPowerOn(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return poweredOn_ || ended_; });
  if (poweredOn_) {
    return {};
  }
  if (ended_) {
    return std::unexpected(*ended_);
  }
  return model::Fail("the reader did not power the card on within " +
                     std::to_string(timeout.count()) + " ms");
}

bool VpcdLink::Connected() {
  std::lock_guard lock(mutex_);
  return !ended_;
}

void VpcdLink::Serve(std::stop_token stop) {
  std::vector<std::uint8_t> message;
  model::Status status;
  while (status) {
    std::uint8_t length[2];
    status = ReadExactly(fd_, length, sizeof length);
    if (status) {
      message.resize(static_cast<std::size_t>(length[0]) << 8 | length[1]);
      status = ReadExactly(fd_, message.data(), message.size());
    }
    // A card on its way out reads on, unanswering, until vpcd lets go.
    if (status && stop.stop_requested()) {
      Trace("< (unanswered)", message);
    } else if (status) {
      Trace("<", message);
      status = Handle(message, stop);
    }
  }
  if (!stop.stop_requested()) {
    // The reader went away (pcscd stopped): the card is as good as out.
    std::cerr << "virtual_card: " << name_ << ": " << status.error().message << std::endl;
  }
  std::lock_guard lock(mutex_);
  ended_ = stop.stop_requested() ? model::Error{"the card was removed"} : status.error();
  changed_.notify_all();
}

model::Status VpcdLink::Handle(std::span<const std::uint8_t> message, std::stop_token stop) {
  if (message.size() == 1) {
    switch (message[0]) {
      case kPowerOff:
        card_->PowerCycle();
        return {};
      case kPowerOn:
      case kReset: {
        card_->PowerCycle();
        std::lock_guard lock(mutex_);
        poweredOn_ = true;
        changed_.notify_all();
        return {};
      }
      case kGetAtr:
        return Send(atr_);
      default:
        std::cerr << "virtual_card: " << name_ << ": unknown control message "
                  << static_cast<int>(message[0]) << std::endl;
        return {};
    }
  }
  if (behaviour_.delay.count() > 0) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, stop, behaviour_.delay, [] { return false; });
  }
  if (stop.stop_requested()) {
    return {};  // taken out while it thought
  }
  if (auto sent = Send(card_->Respond(message)); !sent) {
    return sent;
  }
  if (++apdus_ == behaviour_.pullAfter) {
    // Pulled out mid-sequence: the connection ends at once both ways, so
    // that vpcd's next exchange with the card fails.
    ::shutdown(fd_, SHUT_RDWR);
    return model::Fail("pulled out after answer " + std::to_string(apdus_));
  }
  return {};
}

void VpcdLink::Trace(std::string_view what, std::span<const std::uint8_t> bytes) const {
  if (!trace_) {
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  std::string line = "virtual_card: " + std::to_string(ms.count() % 1000000) + " " + name_ + " " +
                     std::string(what);
  for (const std::uint8_t b : bytes) {
    line += {' ', kHex[b >> 4], kHex[b & 0x0F]};
  }
  std::cerr << line << std::endl;
}

model::Status VpcdLink::Send(std::span<const std::uint8_t> payload) {
  Trace(">", payload);
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(payload.size() >> 8),
                                  static_cast<std::uint8_t>(payload.size())};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL: a reader that went away is an error here, not SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::unexpected(os::LastError("send"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tavro::tools

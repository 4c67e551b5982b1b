#include "support/http_client.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <future>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/poll.hpp"

namespace tavro::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// FreePort's acceptor and the TLS connections block and never run their
// io_context, so one serves them all.
asio::io_context& SharedIo() {
  static asio::io_context io;
  return io;
}

tcp::endpoint Loopback(std::uint16_t port) {
  return {asio::ip::address_v4::loopback(), port};
}

// A socket connected to `endpoint`, or -1 with errno set.
int Connected(const tcp::endpoint& endpoint, int receiveBuffer) {
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    return -1;
  }
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  // Requests go out as they are sent, not held back for the answer to the last.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The value of the head's first "Content-Length: <digits>" line, in any
// letter case, or 0.
std::size_t ContentLength(std::string_view head) {
  constexpr std::string_view kName = "\r\ncontent-length: ";
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    const std::string_view line = head.substr(at);
    if (line.size() < kName.size() || !std::equal(kName.begin(), kName.end(), line.begin(),
                                                  [&](char a, char b) { return a == lower(b); })) {
      continue;
    }
    const std::string_view digits = line.substr(kName.size());
    std::size_t length = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (ec == std::errc() && end != digits.data() &&
        std::string_view(end, digits.data() + digits.size()).starts_with("\r\n")) {
      return length;
    }
  }
  return 0;
}

}  // namespace

std::uint16_t FreePort() {
  tcp::acceptor acceptor(SharedIo(), Loopback(0));
  return acceptor.local_endpoint().port();
}

bool WaitForPort(std::uint16_t port, std::chrono::milliseconds timeout) {
  return PollUntil([port] { return HttpConnection::TryConnect(port) != nullptr; }, timeout,
                   std::chrono::milliseconds(10));
}

struct HttpConnection::Tls {
  Tls(const tcp::endpoint& endpoint, int fd)
      : socket(SharedIo(), endpoint.protocol(), fd), stream(socket, context) {
    context.set_verify_mode(asio::ssl::verify_none);
    stream.handshake(asio::ssl::stream_base::client);
  }

  tcp::socket socket;
  asio::ssl::context context{asio::ssl::context::tls_client};
  asio::ssl::stream<tcp::socket&> stream;
};

HttpConnection::HttpConnection(std::uint16_t port, std::string_view host, bool tls,
                               int receiveBuffer) {
  const tcp::endpoint endpoint(asio::ip::make_address(std::string(host)), port);
  fd_ = Connected(endpoint, receiveBuffer);
  if (fd_ < 0) {
    throw std::system_error(errno, std::system_category(),
                            "connect to " + std::string(host) + ":" + std::to_string(port));
  }
  if (tls) {
    tls_ = std::make_unique<Tls>(endpoint, fd_);
  }
}

HttpConnection::HttpConnection(int fd) : fd_(fd) {}

std::unique_ptr<HttpConnection> HttpConnection::TryConnect(std::uint16_t port) {
  const int fd = Connected(Loopback(port), 0);
  return fd < 0 ? nullptr : std::unique_ptr<HttpConnection>(new HttpConnection(fd));
}

HttpConnection::~HttpConnection() {
  Close();
}

void HttpConnection::Close() {
  if (tls_) {
    tls_.reset();
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
}

void HttpConnection::Send(std::string_view bytes) {
  if (tls_) {
    asio::write(tls_->stream, asio::buffer(bytes));
    return;
  }
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw std::system_error(errno, std::system_category(), "send");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t HttpConnection::ReadSome(char* data, std::size_t size) {
  if (tls_) {
    boost::system::error_code ec;
    const std::size_t n = tls_->stream.read_some(asio::buffer(data, size), ec);
    return ec ? 0 : n;
  }
  ssize_t n;
  do {
    n = ::recv(fd_, data, size, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::string HttpConnection::ReadResponse(bool head) {
  char buffer[8192];
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    const std::size_t n = ReadSome(buffer, sizeof buffer);
    if (n == 0) {
      return std::exchange(pending_, {});
    }
    pending_.append(buffer, n);
  }
  end += 4;
  const std::size_t length = head ? 0 : ContentLength(std::string_view(pending_).substr(0, end));
  while (pending_.size() < end + length) {
    const std::size_t n = ReadSome(buffer, sizeof buffer);
    if (n == 0) {
      break;
    }
    pending_.append(buffer, n);
  }
  const std::size_t take = std::min(pending_.size(), end + length);
  std::string response = pending_.substr(0, take);
  pending_.erase(0, take);
  return response;
}

std::string HttpConnection::ReadUntilClose() {
  char buffer[8192];
  std::string all = std::exchange(pending_, {});
  while (const std::size_t n = ReadSome(buffer, sizeof buffer)) {
    all.append(buffer, n);
  }
  return all;
}

bool HttpConnection::ClosedByServer(std::chrono::milliseconds timeout) {
  if (!pending_.empty()) {
    return false;
  }
  // A read in a helper thread; the socket is shut down if it takes too long.
  std::promise<bool> closed;
  auto result = closed.get_future();
  std::thread reader([&] {
    char byte;
    closed.set_value(ReadSome(&byte, 1) == 0);
  });
  const bool finished = result.wait_for(timeout) == std::future_status::ready;
  if (!finished) {
    ::shutdown(fd_, SHUT_RDWR);
  }
  reader.join();
  return finished && result.get();
}

bool HttpConnection::WaitReadable(std::chrono::milliseconds timeout) {
  if (tls_) {
    // Decrypted data may wait inside the TLS layer where poll cannot see it;
    // TLS reads block instead.
    return true;
  }
  pollfd fd{fd_, POLLIN, 0};
  return ::poll(&fd, 1, static_cast<int>(timeout.count())) > 0;
}

bool HttpConnection::ReadExactly(std::string& out, std::size_t size,
                                 std::chrono::milliseconds timeout) {
  char buffer[8192];
  while (pending_.size() < size) {
    if (!WaitReadable(timeout)) {
      return false;
    }
    const std::size_t n = ReadSome(buffer, std::min(sizeof buffer, size - pending_.size()));
    if (n == 0) {
      return false;
    }
    pending_.append(buffer, n);
  }
  out = pending_.substr(0, size);
  pending_.erase(0, size);
  return true;
}

std::size_t HttpConnection::DropAvailable() {
  if (tls_) {
    throw std::logic_error("DropAvailable reads plain connections only");
  }
  std::size_t dropped = std::exchange(pending_, {}).size();
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    dropped += static_cast<std::size_t>(n);
  }
  return dropped;
}

void HttpConnection::Reset() {
  const linger reset{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  Close();
}

std::string Exchange(std::uint16_t port, std::string_view request, bool tls) {
  HttpConnection connection(port, "127.0.0.1", tls);
  connection.Send(request);
  return connection.ReadResponse(request.starts_with("HEAD "));
}

std::string GetAnswer(std::uint16_t port, const std::string& path, bool tls) {
  return MaskDate(Exchange(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n", tls));
}

std::string GetAnswerKeptAlive(std::unique_ptr<HttpConnection>& connection, std::uint16_t port,
                               const std::string& path) {
  // A kept connection the server has closed meanwhile fails once: then anew.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!connection) {
      connection = HttpConnection::TryConnect(port);
      if (!connection) {
        return {};
      }
    }
    try {
      connection->Send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
      std::string answer = connection->ReadResponse();
      if (!answer.empty()) {
        return MaskDate(answer);
      }
    } catch (const std::exception&) {
    }
    connection.reset();
  }
  return {};
}

std::string ResponseBody(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

std::string MaskDate(const std::string& response) {
  static const std::regex kDate(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|"
      "Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
  return std::regex_replace(response, kDate, "\r\nDate: *\r\n",
                            std::regex_constants::format_first_only);
}

std::string Json200(const std::string& body, const std::string& allowOrigin, bool head) {
  return "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: " + allowOrigin +
         "\r\nContent-Type: application/json; charset=utf8\r\n" +
         (allowOrigin == "*" ? "" : "Vary: Origin\r\n") +
         "Date: *\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         (head ? "" : body);
}

std::string PlainError(unsigned status, const std::string& reason, const std::string& message,
                       bool cors) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" +
         (cors ? "Access-Control-Allow-Origin: *\r\n" : "") +
         "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
         "Date: *\r\nContent-Length: " +
         std::to_string(message.size() + 1) + "\r\n\r\n" + message + "\n";
}

}  // namespace tavro::testing

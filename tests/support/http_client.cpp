#include "support/http_client.hpp"

#include <algorithm>
#include <charconv>
#include <future>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace tavro::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Blocking sockets never run their io_context; one serves every connection,
// so a connection costs one descriptor and no more.
asio::io_context& SharedIo() {
  static asio::io_context io;
  return io;
}

tcp::endpoint Loopback(std::uint16_t port) {
  return {asio::ip::address_v4::loopback(), port};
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
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (HttpConnection::TryConnect(port)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

HttpConnection::HttpConnection(std::uint16_t port, std::string_view host, bool tls,
                               int receiveBuffer)
    : socket_(SharedIo()) {
  const tcp::endpoint endpoint(asio::ip::make_address(std::string(host)), port);
  socket_.open(endpoint.protocol());
  if (receiveBuffer > 0) {
    socket_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
  }
  socket_.connect(endpoint);
  // Requests go out as they are sent, not held back for the answer to the last.
  socket_.set_option(tcp::no_delay(true));
  if (tls) {
    tlsContext_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    tlsContext_->set_verify_mode(asio::ssl::verify_none);
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, *tlsContext_);
    tls_->handshake(asio::ssl::stream_base::client);
  }
}

HttpConnection::HttpConnection(std::uint16_t port, NoThrow, boost::system::error_code& ec)
    : socket_(SharedIo()) {
  if (!socket_.connect(Loopback(port), ec)) {
    socket_.set_option(tcp::no_delay(true), ec);
  }
}

std::unique_ptr<HttpConnection> HttpConnection::TryConnect(std::uint16_t port) {
  boost::system::error_code ec;
  std::unique_ptr<HttpConnection> connection(new HttpConnection(port, NoThrow{}, ec));
  if (ec) {
    return nullptr;
  }
  return connection;
}

HttpConnection::~HttpConnection() {
  boost::system::error_code ec;
  socket_.close(ec);
}

void HttpConnection::Send(std::string_view bytes) {
  if (tls_) {
    asio::write(*tls_, asio::buffer(bytes));
  } else {
    asio::write(socket_, asio::buffer(bytes));
  }
}

std::size_t HttpConnection::ReadSome(char* data, std::size_t size) {
  boost::system::error_code ec;
  const std::size_t n = tls_ ? tls_->read_some(asio::buffer(data, size), ec)
                             : socket_.read_some(asio::buffer(data, size), ec);
  return ec ? 0 : n;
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
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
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
  pollfd fd{socket_.native_handle(), POLLIN, 0};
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
  while ((n = ::recv(socket_.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    dropped += static_cast<std::size_t>(n);
  }
  return dropped;
}

void HttpConnection::Reset() {
  boost::system::error_code ec;
  socket_.set_option(asio::socket_base::linger(true, 0), ec);
  socket_.close(ec);
}

std::string Exchange(std::uint16_t port, std::string_view request, bool tls) {
  HttpConnection connection(port, "127.0.0.1", tls);
  connection.Send(request);
  return connection.ReadResponse(request.starts_with("HEAD "));
}

std::string MaskDate(const std::string& response) {
  static const std::regex kDate(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|"
      "Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
  return std::regex_replace(response, kDate, "\r\nDate: *\r\n",
                            std::regex_constants::format_first_only);
}

}  // namespace tavro::testing

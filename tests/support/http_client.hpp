#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::testing {

// A TCP port nobody listens on at the moment.
std::uint16_t FreePort();

// Waits until something accepts connections on 127.0.0.1:port.
bool WaitForPort(std::uint16_t port, std::chrono::milliseconds timeout);

// A raw client connection: sends bytes as given and reads responses as they
// come, so tests can compare answers byte for byte. The benchmark loads the
// service with it too, so a plain connection is a bare socket: no io_context
// or epoll registration (which would cost the sender on every packet), no
// thread, no allocation per response beyond the response.
class HttpConnection {
 public:
  // `receiveBuffer`: a small socket receive buffer, for a client that reads
  // slowly. Throws when nobody accepts.
  explicit HttpConnection(std::uint16_t port, std::string_view host = "127.0.0.1", bool tls = false,
                          int receiveBuffer = 0);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // A plain connection to 127.0.0.1:port, or nothing when nobody accepts
  // (yet): for polling a program that starts.
  static std::unique_ptr<HttpConnection> TryConnect(std::uint16_t port);

  void Send(std::string_view bytes);

  // One response: the head and, when it has Content-Length, the body. For a
  // HEAD request pass `head` so no body is expected. Empty when the
  // connection closed first.
  std::string ReadResponse(bool head = false);

  // Everything until the server closes the connection.
  std::string ReadUntilClose();

  // True when the server has closed the connection (reads EOF within the timeout).
  bool ClosedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Exactly `size` bytes, waiting at most `timeout` for each piece (over TLS
  // without a limit); false on a timeout (nothing is lost: a later call goes
  // on) or when the connection ends.
  bool ReadExactly(std::string& out, std::size_t size, std::chrono::milliseconds timeout);

  // Drops what has arrived, without waiting: the number of bytes dropped.
  // For a client that polls many sockets and only notes when bytes come
  // (plain connections only).
  std::size_t DropAvailable();

  // Ends the connection with a reset, as a page that vanishes does.
  void Reset();

  // The socket's descriptor, e.g. for poll() over many connections.
  int NativeHandle() const { return fd_; }

 private:
  explicit HttpConnection(int fd);

  std::size_t ReadSome(char* data, std::size_t size);
  bool WaitReadable(std::chrono::milliseconds timeout);
  void Close();

  int fd_ = -1;
  // Over TLS (Asio's, kept out of this header, which most tests include);
  // its socket then owns the descriptor.
  struct Tls;
  std::unique_ptr<Tls> tls_;
  std::string pending_;
};

// Sends one request on a new connection and returns the first response.
std::string Exchange(std::uint16_t port, std::string_view request, bool tls = false);

// The response with its Date value replaced by "*", after checking that it
// has the IMF-fixdate form.
std::string MaskDate(const std::string& response);

// The answer to "GET path" on a new connection, its Date masked.
std::string GetAnswer(std::uint16_t port, const std::string& path, bool tls = false);

// The same on `connection`, kept for the next request: a client that asks
// again and again on new connections leaves thousands of ports in TIME_WAIT
// behind, which other tests then cannot bind. Connects (into `connection`)
// when there is none or the server has closed it; empty when no connection
// could be made.
std::string GetAnswerKeptAlive(std::unique_ptr<HttpConnection>& connection, std::uint16_t port,
                               const std::string& path);

// What follows the blank line of a response; empty without one.
std::string ResponseBody(const std::string& response);

// The service's answers as MaskDate leaves them: a JSON body with 200 (for
// a page of `allowOrigin`; `head`: without the body), and a plain-text
// error of the JSON endpoints (`cors`: with the CORS header) or of the
// server itself.
std::string Json200(const std::string& body, const std::string& allowOrigin = "*",
                    bool head = false);
std::string PlainError(unsigned status, const std::string& reason, const std::string& message,
                       bool cors);

}  // namespace tavro::testing

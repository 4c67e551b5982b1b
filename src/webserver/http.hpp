#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>

namespace tavro::webserver {

// A request target: origin form ("/a?b"), absolute form ("http://host/a?b"),
// "*", or for CONNECT an authority.
struct Target {
  std::string path;      // percent-decoded; empty for "*" or an authority
  std::string rawQuery;  // after '?', as sent
  bool asterisk = false;
};

// A client connection taken over from the HTTP server (by the WebSocket
// front), over plain TCP or TLS alike.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::size_t ReadSome(boost::asio::mutable_buffer buffer,
                               boost::system::error_code& ec) = 0;
  virtual std::size_t WriteSome(boost::asio::const_buffer buffer,
                                boost::system::error_code& ec) = 0;
  // Ends every read and write in progress, from any thread.
  virtual void Shutdown() = 0;
  // Closes the network connection; only from the thread that uses it.
  virtual void Close() = 0;
};

struct TakeOver {
  std::unique_ptr<Transport> transport;  // null: the connection cannot be taken over
  std::size_t pendingBytes = 0;          // what the client sent after its request, unread
};

// An HTTP request as the handlers see it.
struct Request {
  std::string_view method;
  std::string_view target;  // as sent
  unsigned version = 11;    // 10 or 11
  Target parsed;
  const boost::beast::http::fields* fields = nullptr;
  // The parsed request as Beast holds it (for the WebSocket handshake).
  const boost::beast::http::request<boost::beast::http::buffer_body>* message = nullptr;
  // Takes the connection away from the HTTP server; nothing is then answered
  // for this request and the server forgets the connection.
  std::function<TakeOver()> takeOver;

  // The first value of a header, if the request has it.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// An HTTP response under construction. Headers keep one value per name;
// they are written sorted by name, followed by Date, Content-Length and,
// when needed, Connection.
class Response {
 public:
  unsigned Status() const { return status_; }
  void SetStatus(unsigned status) { status_ = status; }

  // Sets a header, replacing any earlier value of the same name.
  void SetHeader(std::string_view name, std::string_view value);
  void DeleteHeader(std::string_view name);
  const std::string* FindHeader(std::string_view name) const;

  void Write(std::string_view data) { body_.append(data); }
  const std::string& Body() const { return body_; }

  // The connection closes after this response.
  void CloseAfterReply() { closeAfterReply_ = true; }
  bool ClosesAfterReply() const { return closeAfterReply_; }

  struct Framing {
    unsigned version = 11;     // of the request
    bool head = false;         // no body on the wire
    bool close = false;        // the connection closes after this response
    bool keepAlive10 = false;  // an HTTP/1.0 connection stays open
  };
  // The response as it goes on the wire. `date` is an IMF-fixdate.
  void Serialize(const Framing& framing, std::string_view date, std::string& out) const;

  void Clear();

 private:
  struct Field {
    std::string name;
    std::string value;
  };
  unsigned status_ = 200;
  std::vector<Field> headers_;
  std::string body_;
  bool closeAfterReply_ = false;
};

// The plain-text error response: Content-Type text/plain, nosniff, headers
// set before kept, the message and one line feed as the body.
void Error(Response& response, std::string_view message, unsigned status);

// The standard reason phrase of a status code.
std::string_view ReasonPhrase(unsigned status);

// The present time as an HTTP date, "Tue, 15 Dec 2026 05:30:01 GMT".
std::string_view HttpDate();

}  // namespace tavro::webserver

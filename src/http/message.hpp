#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "http/transport.hpp"

namespace tavro::http {

// A request target: origin form ("/a?b"), absolute form ("http://host/a?b"),
// "*", or for CONNECT an authority.
struct Target {
  std::string path;      // percent-decoded; empty for "*" or an authority
  std::string rawQuery;  // after '?', as sent
  bool asterisk = false;
};

// An HTTP request as the handlers see it.
struct Request {
  std::string_view method;
  std::string_view target;  // as sent
  unsigned version = 11;    // 10 or 11
  Target parsed;
  const boost::beast::http::fields* fields = nullptr;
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

// Where a server takes the Date of its answers from (tests pin it).
using DateSource = std::string_view (*)();

// The whole answer to a request that cannot be parsed, after which the
// connection closes: `publicError` is the status and its text, as in
// "400 Bad Request".
std::string ProtocolErrorAnswer(std::string_view publicError);

// Answers one request.
using RequestHandler = std::function<void(const Request&, Response&)>;

}  // namespace tavro::http

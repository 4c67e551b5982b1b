#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "http/message.hpp"
#include "http/router.hpp"
#include "log/log.hpp"

// One client connection of the HTTP server: requests read and answered in
// turn until the connection closes or a handler takes it over. A template
// over its stream, so that tests run it over an in-memory one.
namespace tavro::webserver {

// Browsers send every localhost cookie to every localhost port, so headers
// can be large; the limit is generous but bounded.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// An unread request body is drained up to this much so the connection can
// stay open; beyond it the connection is closed after the answer.
inline constexpr std::uint64_t kDrainLimit = 256 * 1024;
// A read buffer that grew for a large request is shrunk back between requests.
inline constexpr std::size_t kIdleBufferCapacity = 4096;

namespace detail {

inline std::string_view View(boost::beast::string_view s) {
  return {s.data(), s.size()};
}

template <typename Stream>
void WriteProtocolError(Stream& stream, std::string_view publicError) {
  const std::string out = http::ProtocolErrorAnswer(publicError);
  boost::system::error_code ec;
  boost::asio::write(stream, boost::asio::buffer(out), ec);
}

inline bool IsParseError(const boost::system::error_code& ec) {
  namespace bhttp = boost::beast::http;
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Reads and drops the rest of a request body; false when it is larger than
// the drain limit or the connection fails. Kept out of line so that its
// scratch buffer is on the stack only while a body is drained: every idle
// connection keeps the stack pages its deepest call touched.
template <typename Stream, typename Parser>
[[gnu::noinline]] bool DrainBody(Stream& stream, boost::beast::flat_buffer& buffer,
                                 Parser& parser) {
  namespace bhttp = boost::beast::http;
  std::array<char, 4096> scratch;
  std::uint64_t total = 0;
  while (!parser.is_done()) {
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    boost::system::error_code ec;
    bhttp::read(stream, buffer, parser, ec);
    if (ec == bhttp::error::need_buffer) {
      ec = {};
    }
    if (ec) {
      return false;
    }
    total += scratch.size() - parser.get().body().size;
    if (total > kDrainLimit) {
      return false;
    }
  }
  return true;
}

}  // namespace detail

// The answer of a per-session instance to a connection made by another
// user (or by no one it can tell): it says nothing of this user or the devices.
inline constexpr std::string_view kNotThisSession =
    "This service belongs to another user's session";

// Answers a request of a refused connection, the WebSocket handshake
// included: 403, readable by any page (so that a page searching for its own
// user's instance tells a refusal from a port where nothing runs), then the
// connection closes.
inline void Refuse(http::Response& response) {
  http::Error(response, kNotThisSession, 403);
  response.SetHeader("Access-Control-Allow-Origin", "*");
  response.CloseAfterReply();
}

// What a session needs besides its stream.
struct SessionContext {
  const http::RequestHandler& handler;
  std::string_view peer;  // for log lines
  http::DateSource date;  // the Date header's value: the program's clock, or a test's
  // The connection was refused when it was accepted: every request gets
  // Refuse's answer and the handler is never called.
  bool refused = false;
};

// Answers requests on one connection until it closes or a handler takes it
// over (then true: the stream has moved into `makeTransport`'s result). The
// caller closes the stream when it is not taken over.
template <typename Stream>
bool ServeRequests(Stream& stream, const SessionContext& context,
                   const std::function<std::unique_ptr<http::Transport>()>& makeTransport) {
  namespace bhttp = boost::beast::http;
  boost::beast::flat_buffer buffer(kHeaderLimit + 4096);
  http::Response response;
  std::string out;
  while (true) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      detail::WriteProtocolError(stream, "431 Request Header Fields Too Large");
      return false;
    }
    if (ec) {
      if (detail::IsParseError(ec)) {
        detail::WriteProtocolError(stream, "400 Bad Request");
      }
      return false;
    }

    // The parser has refused every version but 1.0 and 1.1.
    const auto& header = parser.get();
    http::Request request;
    request.method = detail::View(header.method_string());
    request.target = detail::View(header.target());
    request.version = header.version() == 10 ? 10 : 11;
    request.fields = &header;
    if (const auto hosts = header.count(bhttp::field::host); hosts > 1) {
      detail::WriteProtocolError(stream, "400 Bad Request: too many Host headers");
      return false;
    } else if (hosts == 0 && request.version == 11) {
      detail::WriteProtocolError(stream, "400 Bad Request: missing required Host header");
      return false;
    }
    auto target = http::ParseTarget(request.method, request.target);
    if (!target) {
      detail::WriteProtocolError(stream, "400 Bad Request");
      return false;
    }
    request.parsed = std::move(*target);
    // One pointer, which std::function keeps without allocating: a request
    // costs no allocation for the offer of its connection.
    struct Offer {
      const std::function<std::unique_ptr<http::Transport>()>& makeTransport;
      const boost::beast::flat_buffer& buffer;
      bool takenOver = false;
    } offer{makeTransport, buffer};
    request.takeOver = [state = &offer] {
      state->takenOver = true;
      return http::TakeOver{state->makeTransport(), state->buffer.size()};
    };

    response.Clear();
    if (context.refused) {
      Refuse(response);
    } else {
      try {
        context.handler(request, response);
      } catch (const std::exception& e) {
        log::Printf("http: panic serving {}: {}", context.peer, e.what());
        return offer.takenOver;
      }
    }
    if (offer.takenOver) {
      return true;
    }

    // An unread body is drained before answering, so that closing the
    // connection afterwards cannot reset the answer away; a client waiting
    // for "100 Continue" never gets it and the connection closes instead.
    bool close = !header.keep_alive() || response.ClosesAfterReply();
    if (!parser.is_done()) {
      const auto expect = header.find(bhttp::field::expect);
      const bool expectsContinue =
          expect != header.end() && boost::beast::iequals(expect->value(), "100-continue");
      if (expectsContinue || !detail::DrainBody(stream, buffer, parser)) {
        close = true;
      }
    }
    http::Response::Framing framing;
    framing.version = request.version;
    framing.head = request.method == "HEAD";
    framing.close = close;
    framing.keepAlive10 = request.version == 10 && header.keep_alive();
    out.clear();
    response.Serialize(framing, context.date(), out);
    boost::asio::write(stream, boost::asio::buffer(out), ec);
    if (ec || close) {
      return false;
    }
    if (buffer.capacity() > kIdleBufferCapacity && buffer.size() == 0) {
      buffer.shrink_to_fit();
    }
  }
}

}  // namespace tavro::webserver

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/system_error.hpp>

#include "webserver/http.hpp"

namespace tavro::websocket {

// Ends writes that take too long: a write armed with a limit has its
// transport shut down when the limit passes, so the write fails instead of
// blocking on a page that has stopped reading.
class WriteWatchdog {
 public:
  static WriteWatchdog& Instance();

  // Returns the ticket for Disarm.
  std::uint64_t Arm(webserver::Transport& transport, std::chrono::steady_clock::duration limit);
  // After it returns, the watchdog no longer touches that transport.
  void Disarm(std::uint64_t ticket);

  // Arms for the life of the object.
  class Guard {
   public:
    Guard(webserver::Transport& transport, std::chrono::steady_clock::duration limit)
        : ticket_(Instance().Arm(transport, limit)) {}
    ~Guard() { Instance().Disarm(ticket_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    std::uint64_t ticket_;
  };

 private:
  WriteWatchdog() = default;
  void Run();
};

// The next layer under Beast's WebSocket stream: the connection taken over
// from the HTTP server. Reads pass through. The first write, the handshake
// answer, is gathered up to its empty line and sent without the "Server"
// header that Beast adds whenever none is set, so the page sees exactly the
// status line and the three upgrade headers.
class TransportStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  explicit TransportStream(webserver::Transport& transport) : transport_(transport) {}

  executor_type get_executor() noexcept;
  webserver::Transport& transport() { return transport_; }

  // While set, every single write may take at most this long (the automatic
  // answers to ping and close while a message is awaited).
  void SetWriteLimit(std::optional<std::chrono::steady_clock::duration> limit) { limit_ = limit; }

  template <typename MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (boost::asio::mutable_buffer buffer(*it); buffer.size() != 0) {
        return transport_.ReadSome(buffer, ec);
      }
    }
    ec = {};
    return 0;
  }

  template <typename MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    return Checked(read_some(buffers, ec), ec);
  }

  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    if (!answered_) {
      std::size_t taken = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        const boost::asio::const_buffer buffer(*it);
        head_.append(static_cast<const char*>(buffer.data()), buffer.size());
        taken += buffer.size();
      }
      if (head_.find("\r\n\r\n") != std::string::npos) {
        answered_ = true;
        WriteAnswer(ec);
      }
      return ec ? 0 : taken;
    }
    // A frame's header and payload leave in one write: one TLS record, one segment.
    frame_.clear();
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer buffer(*it);
      frame_.append(static_cast<const char*>(buffer.data()), buffer.size());
    }
    if (frame_.empty()) {
      return 0;
    }
    if (limit_) {
      WriteWatchdog::Guard guard(transport_, *limit_);
      return transport_.WriteSome(boost::asio::buffer(frame_), ec);
    }
    return transport_.WriteSome(boost::asio::buffer(frame_), ec);
  }

  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    return Checked(write_some(buffers, ec), ec);
  }

 private:
  // The throwing forms of the stream operations, as Beast's stream concepts ask.
  static std::size_t Checked(std::size_t n, const boost::system::error_code& ec) {
    if (ec) {
      throw boost::system::system_error(ec);
    }
    return n;
  }

  // Sends the gathered handshake answer without its "Server" line.
  void WriteAnswer(boost::system::error_code& ec);

  webserver::Transport& transport_;
  bool answered_ = false;
  std::string head_;
  std::string frame_;
  std::optional<std::chrono::steady_clock::duration> limit_;
};

// Closing under Beast: the network connection is ended, no TLS goodbye.
void teardown(boost::beast::role_type role, TransportStream& stream, boost::system::error_code& ec);

}  // namespace tavro::websocket

#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/system_error.hpp>

#include "http/transport.hpp"
#include "websocket/watchdog.hpp"

namespace tavro::websocket {

// The next layer under Beast's WebSocket stream: the connection taken over
// from the HTTP server. Reads pass through. Two writes of Beast's are put
// right on the way out:
// - the handshake answer, which Beast writes with headers of its own, is
//   replaced by the exact acceptance given at construction;
// - a close answering a close that carried no code goes without one too
//   (Beast would put 1000 in it).
class TransportStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  // Only synchronous operations run on this stream: `executor` is nominal,
  // what Beast's stream asks its next layer for.
  TransportStream(http::Transport& transport, WriteWatchdog& watchdog, std::string acceptance,
                  executor_type executor)
      : transport_(transport),
        watchdog_(watchdog),
        acceptance_(std::move(acceptance)),
        executor_(std::move(executor)) {}

  executor_type get_executor() noexcept { return executor_; }
  http::Transport& transport() { return transport_; }

  // While set, every single write may take at most this long (the automatic
  // answers to ping and close while a message is awaited).
  void SetWriteLimit(std::optional<std::chrono::steady_clock::duration> limit) { limit_ = limit; }

  // The page's close carried no code: so will ours.
  void CloseWithoutCode() { closeWithoutCode_ = true; }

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
    // A frame's header and payload leave in one write: one TLS record, one segment.
    frame_.clear();
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer buffer(*it);
      frame_.append(static_cast<const char*>(buffer.data()), buffer.size());
    }
    return WriteFrame(ec);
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

  // Writes what `frame_` holds, put right as the class says; returns how
  // much of Beast's bytes it has taken.
  std::size_t WriteFrame(boost::system::error_code& ec);
  // Writes all of `bytes`.
  void WriteAll(std::string_view bytes, boost::system::error_code& ec);

  http::Transport& transport_;
  WriteWatchdog& watchdog_;
  std::string acceptance_;
  executor_type executor_;
  bool answered_ = false;
  bool closeWithoutCode_ = false;
  std::string head_;
  std::string frame_;
  std::optional<std::chrono::steady_clock::duration> limit_;
};

// Closing under Beast: the network connection is ended, no TLS goodbye.
void teardown(boost::beast::role_type role, TransportStream& stream, boost::system::error_code& ec);

}  // namespace tavro::websocket

#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "http/transport.hpp"

// A connection the WebSocket front takes over from the HTTP session, over
// whatever stream the session served it on.
namespace tavro::webserver {

// How a stream is shut down (from any thread) and closed (by its own thread);
// one specialization per stream the server serves on.
template <typename Stream>
struct StreamEnd;

template <>
struct StreamEnd<boost::asio::ip::tcp::socket> {
  static void Shutdown(boost::asio::ip::tcp::socket& socket);
  static void Close(boost::asio::ip::tcp::socket& socket);
  static bool PeerClosed(boost::asio::ip::tcp::socket& socket);
};

template <>
struct StreamEnd<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> {
  static void Shutdown(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream);
  // Says goodbye without waiting for the client's own close_notify.
  static void Close(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream);
  // Told by the connection under TLS: a client's close_notify comes before
  // its FIN.
  static bool PeerClosed(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream);
};

template <typename Stream>
class StreamTransport final : public http::Transport {
 public:
  explicit StreamTransport(Stream stream) : stream_(std::move(stream)) {}
  ~StreamTransport() override { Close(); }
  StreamTransport(const StreamTransport&) = delete;
  StreamTransport& operator=(const StreamTransport&) = delete;

  std::size_t ReadSome(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) override {
    return stream_.read_some(buffer, ec);
  }
  std::size_t WriteSome(boost::asio::const_buffer buffer, boost::system::error_code& ec) override {
    return stream_.write_some(buffer, ec);
  }
  void Shutdown() override { StreamEnd<Stream>::Shutdown(stream_); }
  void Close() override {
    if (!closed_) {
      closed_ = true;
      StreamEnd<Stream>::Close(stream_);
    }
  }
  bool PeerClosed() override { return !closed_ && StreamEnd<Stream>::PeerClosed(stream_); }

 private:
  Stream stream_;
  bool closed_ = false;
};

}  // namespace tavro::webserver

#include "webserver/stream_transport.hpp"

#include "webserver/platform.hpp"

namespace tavro::webserver {

using boost::asio::ip::tcp;
using TlsStream = boost::asio::ssl::stream<tcp::socket>;

void StreamEnd<tcp::socket>::Shutdown(tcp::socket& socket) {
  platform::ShutdownSocket(socket);
}

void StreamEnd<tcp::socket>::Close(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

bool StreamEnd<tcp::socket>::PeerClosed(tcp::socket& socket) {
  return socket.is_open() && platform::PeerClosed(socket);
}

void StreamEnd<TlsStream>::Shutdown(TlsStream& stream) {
  platform::ShutdownSocket(stream.next_layer());
}

void StreamEnd<TlsStream>::Close(TlsStream& stream) {
  if (!stream.next_layer().is_open()) {
    return;
  }
  boost::system::error_code ec;
  stream.next_layer().non_blocking(true, ec);
  stream.shutdown(ec);
  StreamEnd<tcp::socket>::Close(stream.next_layer());
}

bool StreamEnd<TlsStream>::PeerClosed(TlsStream& stream) {
  return StreamEnd<tcp::socket>::PeerClosed(stream.next_layer());
}

}  // namespace tavro::webserver

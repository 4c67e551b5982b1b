#include <windows.h>

#include <winsock2.h>

#include "webserver/platform.hpp"

namespace tavro::webserver::platform {

void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  // SO_REUSEADDR on Windows would let a second program take a port in use.
  const BOOL exclusive = TRUE;
  if (setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0) {
    ec = boost::system::error_code(WSAGetLastError(), boost::system::system_category());
  } else {
    ec.clear();
  }
}

void ShutdownSocket(boost::asio::ip::tcp::socket& socket) {
  ::shutdown(socket.native_handle(), SD_BOTH);
}

bool PeerClosed(boost::asio::ip::tcp::socket& socket) {
  // POLLHUP: the connection was closed or aborted by the peer.
  WSAPOLLFD fd{socket.native_handle(), POLLRDNORM, 0};
  return WSAPoll(&fd, 1, 0) == 1 && (fd.revents & (POLLHUP | POLLERR)) != 0;
}

bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAEINTR:
    case WSAEWOULDBLOCK:
      return true;
    default:
      return false;
  }
}

bool IsIpv6Unavailable(const boost::system::error_code& ec) {
  return ec.value() == WSAEAFNOSUPPORT || ec.value() == WSAEADDRNOTAVAIL ||
         ec.value() == WSAEPROTONOSUPPORT;
}

bool IsPortTaken(const boost::system::error_code& ec) {
  return ec.value() == WSAEADDRINUSE || ec.value() == WSAEACCES;
}

}  // namespace tavro::webserver::platform

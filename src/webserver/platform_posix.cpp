#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include "webserver/platform.hpp"

namespace tavro::webserver::platform {

void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

void ShutdownSocket(boost::asio::ip::tcp::socket& socket) {
  ::shutdown(socket.native_handle(), SHUT_RDWR);
}

bool PeerClosed(boost::asio::ip::tcp::socket& socket) {
  // POLLRDHUP: the peer's FIN has come, whatever it sent before.
  pollfd fd{socket.native_handle(), POLLRDHUP, 0};
  return ::poll(&fd, 1, 0) == 1 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) {
    return false;
  }
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    case EPERM:  // a firewall rule refused this one connection
      return true;
    default:
      return false;
  }
}

bool IsIpv6Unavailable(const boost::system::error_code& ec) {
  return ec.value() == EAFNOSUPPORT || ec.value() == EADDRNOTAVAIL || ec.value() == EPROTONOSUPPORT;
}

bool IsPortTaken(const boost::system::error_code& ec) {
  return ec == boost::asio::error::address_in_use;
}

}  // namespace tavro::webserver::platform

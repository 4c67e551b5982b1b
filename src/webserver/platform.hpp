#pragma once

#include <boost/asio/ip/tcp.hpp>

// What the web server does differently on each platform.
namespace tavro::webserver::platform {

// Socket options of a listening socket before it binds: address reuse for a
// quick restart on POSIX, exclusive use of the port on Windows.
void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

// Accept failures that pass (out of descriptors or memory, a connection
// aborted before it was taken); the loop retries them after a pause.
bool IsTemporaryAcceptError(const boost::system::error_code& ec);

// Ends every read and write on a socket at once; safe while another thread
// is blocked in one of them.
void ShutdownSocket(boost::asio::ip::tcp::socket& socket);

// Whether the peer has closed its end of a connection (or it broke), also
// behind data not read yet; never reads or waits.
bool PeerClosed(boost::asio::ip::tcp::socket& socket);

// Opening an IPv6 socket failed because the machine has no IPv6.
bool IsIpv6Unavailable(const boost::system::error_code& ec);

// Binding failed because the port is someone else's: in use, or on Windows
// also held exclusively by another user's program or reserved by the system
// (WSAEACCES); a per-session instance then tries the next port.
bool IsPortTaken(const boost::system::error_code& ec);

}  // namespace tavro::webserver::platform

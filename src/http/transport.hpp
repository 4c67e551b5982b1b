#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace tavro::http {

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
  // Whether the client has closed its end (a page closed or reloaded), also
  // behind what it sent and nobody read; never reads or waits. False where
  // that cannot be told.
  virtual bool PeerClosed() = 0;
};

struct TakeOver {
  std::unique_ptr<Transport> transport;  // null: the connection cannot be taken over
  std::size_t pendingBytes = 0;          // what the client sent after its request, unread
};

}  // namespace tavro::http

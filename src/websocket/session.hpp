#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/websocket/stream.hpp>

#include "http/transport.hpp"
#include "model/error.hpp"
#include "websocket/push.hpp"
#include "websocket/transport_stream.hpp"
#include "websocket/watchdog.hpp"

namespace tavro::websocket {

// A send to a page that takes longer than this has failed: one page that
// stops reading cannot hold the push for every page.
inline constexpr std::chrono::seconds SEND_TIME_LIMIT{5};

// A message from a page longer than this is a read error.
inline constexpr std::size_t MAX_MESSAGE_SIZE = 64 * 1024;

// One page's socket after the handshake checks passed.
class Connection final : public Sender {
 public:
  // `acceptance` is the exact answer the handshake writes; `executor` the
  // front's nominal one (TransportStream).
  Connection(std::unique_ptr<http::Transport> transport, WriteWatchdog& watchdog,
             std::string acceptance, TransportStream::executor_type executor);

  // Writes the handshake's acceptance; the checks have been made already.
  model::Status Accept();

  // The next data message, text or binary; pings and closes are answered meanwhile.
  model::Result<std::string> Read();

  model::Status Send(std::string_view text) override;
  void Close() override;
  bool Gone() override;

 private:
  std::unique_ptr<http::Transport> transport_;
  WriteWatchdog& watchdog_;
  boost::beast::websocket::stream<TransportStream> ws_;
};

}  // namespace tavro::websocket

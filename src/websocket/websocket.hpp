#pragma once

#include <memory>

#include "api/change_feed.hpp"
#include "api/handler.hpp"
#include "http/message.hpp"
#include "http/origin.hpp"
#include "model/error.hpp"
#include "os/steady_time.hpp"
#include "websocket/push.hpp"
#include "websocket/watchdog.hpp"

// The WebSocket front: a page opens a socket on any path, says "readers",
// gets the device list once, and from then on every change of the record.
namespace tavro::websocket {

// A page's socket (session.hpp): only the front's own file needs Beast's
// WebSocket stream, which the programs' entry points need not compile.
class Connection;

}  // namespace tavro::websocket

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tavro::websocket {

class Front {
 public:
  // `origins` must outlive the front. `time` paces the push and the wait for
  // the readers; `writeTime` bounds each write to a page (a watchdog thread
  // waits on it).
  Front(api::Handler& handler, const http::OriginRule& origins, os::SteadyTime time,
        os::SteadyTime writeTime);
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // The handler of "/": the opening handshake, then the page's announcement,
  // the readers wait and the subscription, all on the request's thread.
  void ConnectionHandler(const http::Request& request, http::Response& response);

  // Sends the device list once one is there: asked for at once, then every
  // period; false when the page left meanwhile (noticed at each period) or
  // the send failed, either way with the page closed.
  bool waitUntilSendReaders(Sender& connection);

  Push& push() { return push_; }

 private:
  // Reads until the page says "readers"; other messages are logged and skipped.
  void approveSendingCardData(const std::shared_ptr<Connection>& connection);

  api::Handler& handler_;
  const http::OriginRule& origins_;
  const os::SteadyTime time_;
  // The executor Beast's streams ask for; nothing is ever queued on it. It
  // goes last, after the connections that the push holds.
  std::unique_ptr<boost::asio::io_context> nominal_;
  WriteWatchdog watchdog_;
  Push push_;
};

// Starts the push tasks of `front`, which run for the rest of the process
// (the front must live as long), and subscribes to the device's `changes`,
// each of which asks for a pass at once; gives the handler of "/". The
// program makes the front and calls this once, when its web server starts in
// WebSocket mode.
model::Result<http::RequestHandler> Start(Front& front, api::ChangeFeed& changes);

}  // namespace tavro::websocket

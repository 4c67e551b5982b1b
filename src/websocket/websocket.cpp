#include "websocket/websocket.hpp"

#include <boost/asio/io_context.hpp>

#include "log/log.hpp"
#include "model/json_text.hpp"
#include "model/messages.hpp"
#include "os/thread.hpp"
#include "websocket/handshake.hpp"
#include "websocket/session.hpp"
#include "websocket/ticker.hpp"

namespace tavro::websocket {

Front::Front(api::Handler& handler, const http::OriginRule& origins, os::SteadyTime time,
             os::SteadyTime writeTime)
    : handler_(handler),
      origins_(origins),
      time_(time),
      nominal_(std::make_unique<boost::asio::io_context>()),
      watchdog_(std::move(writeTime)),
      push_(handler, std::move(time)) {}

Front::~Front() = default;

bool Front::waitUntilSendReaders(Sender& connection) {
  Ticker ticker(time_, TIMEOUT);
  // At once, then every period until there is a list.
  for (bool first = true;; first = false) {
    if (!first) {
      ticker.Wait();
    }
    // A page that leaves while no reader is listed would otherwise hold its
    // connection and this thread for as long as the device has none, which
    // overnight, with pages that reload, runs out of descriptors. It is let
    // go quietly, as the push lets go of a subscribed page.
    if (connection.Gone()) {
      connection.Close();
      return false;
    }
    auto readers = handler_.GetReaders();
    if (!readers || readers->empty()) {
      continue;
    }
    std::string text = model::json::ToJson(model::CardReaders{.Data = std::move(*readers)});
    text.push_back('\n');
    if (auto sent = connection.Send(text); !sent) {
      log::Print("Websocket message send error: " + log::Quote(sent.error().message));
      connection.Close();
      return false;
    }
    return true;
  }
}

void Front::approveSendingCardData(const std::shared_ptr<Connection>& connection) {
  while (true) {
    auto message = connection->Read();
    auto input = message ? model::ParseInputMessage(*message)
                         : model::Result<model::InputMessage>(std::unexpected(message.error()));
    if (!input) {
      log::Print("Websocket message read error: " + log::Quote(input.error().message));
      connection->Close();
      return;
    }
    if (input->Type == "readers") {
      if (waitUntilSendReaders(*connection)) {
        push_.addConnection(connection);
        // The page gets the current record now, not at the next period.
        push_.RequestPass();
      }
      return;
    }
    log::Print("Received incorrect input message: " + input->String());
  }
}

void Front::ConnectionHandler(const http::Request& request, http::Response& response) {
  if (const unsigned refusal = CheckHandshake(request, origins_); refusal != 0) {
    Refuse(response, refusal);
    return;
  }
  http::TakeOver taken = request.takeOver ? request.takeOver() : http::TakeOver{};
  if (!taken.transport) {
    Refuse(response, 500);
    return;
  }
  if (taken.pendingBytes != 0) {
    // The page spoke before it was answered: closed without an answer.
    taken.transport->Close();
    return;
  }
  auto connection = std::make_shared<Connection>(std::move(taken.transport), watchdog_,
                                                 Acceptance(*request.Header("Sec-Websocket-Key")),
                                                 nominal_->get_executor());
  if (!connection->Accept()) {
    connection->Close();
    return;
  }
  approveSendingCardData(connection);
}

model::Result<http::RequestHandler> Start(Front& frontRef, api::ChangeFeed& changes) {
  Front* const front = &frontRef;
  auto started = os::StartThread([front] { front->push().StartSendingDataIfNecessary(); },
                                 os::kSmallThreadStack);
  if (!started) {
    return std::unexpected(started.error());
  }
  started =
      os::StartThread([front] { front->push().RunRequestedPasses({}); }, os::kSmallThreadStack);
  if (!started) {
    return std::unexpected(started.error());
  }
  changes.Subscribe([front] { front->push().RequestPass(); });
  return [front](const http::Request& request, http::Response& response) {
    front->ConnectionHandler(request, response);
  };
}

}  // namespace tavro::websocket

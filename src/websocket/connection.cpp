#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "log/log.hpp"
#include "model/json_text.hpp"
#include "model/messages.hpp"
#include "websocket/origin.hpp"
#include "websocket/ticker.hpp"
#include "websocket/transport_stream.hpp"
#include "websocket/websocket.hpp"

namespace tavro::websocket {
namespace {

namespace beast = boost::beast;
using webserver::Request;
using webserver::Response;

// The answers to ping and close while a message is awaited.
constexpr std::chrono::seconds kControlAnswerLimit{1};
// The server's frames: a message longer than this continues in further frames.
constexpr std::size_t kWriteBufferBytes = 4096;

// One page's socket after the handshake.
class Connection {
 public:
  explicit Connection(std::unique_ptr<webserver::Transport> transport)
      : transport_(std::move(transport)), ws_(*transport_) {
    ws_.read_message_max(MAX_MESSAGE_SIZE);
    ws_.auto_fragment(true);
    ws_.write_buffer_bytes(kWriteBufferBytes);
    ws_.text(true);
  }

  // Writes the 101 answer to the request the checks have passed.
  model::Status Accept(const Request& request) {
    beast::error_code ec;
    ws_.accept(*request.message, ec);
    if (ec) {
      return model::Fail(ec.message());
    }
    return {};
  }

  // The next data message, text or binary; pings and closes are answered meanwhile.
  model::Result<std::string> Read() {
    ws_.next_layer().SetWriteLimit(kControlAnswerLimit);
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    ws_.next_layer().SetWriteLimit(std::nullopt);
    if (ec) {
      return model::Fail(ec.message());
    }
    return beast::buffers_to_string(buffer.data());
  }

  model::Status Send(std::string_view text) {
    beast::error_code ec;
    {
      WriteWatchdog::Guard guard(*transport_, SEND_TIME_LIMIT);
      ws_.write(boost::asio::buffer(text.data(), text.size()), ec);
    }
    if (ec) {
      return model::Fail(ec.message());
    }
    return {};
  }

  // Ends the network connection; no closing handshake.
  void Close() { transport_->Close(); }

 private:
  std::unique_ptr<webserver::Transport> transport_;
  beast::websocket::stream<TransportStream> ws_;
};

struct Subscription {
  std::shared_ptr<Connection> connection;
  model::Policy sent;  // empty: nothing sent since subscribing or since the data was absent
};

// The front's state: one per process.
struct Front {
  api::Handler* handler = nullptr;
  std::vector<std::string> allowedHosts;
  std::mutex mutex;  // guards connectionMap and what each entry holds
  std::unordered_map<Connection*, Subscription> connectionMap;
};

Front& front() {
  static Front* const state = new Front();  // threads use it until the process ends
  return *state;
}

// Whether any comma-separated token of any line of the header equals `value`,
// without regard to ASCII case.
bool HeaderHasToken(const Request& request, std::string_view name, std::string_view value) {
  if (request.fields == nullptr) {
    return false;
  }
  const auto [first, last] =
      request.fields->equal_range(beast::string_view(name.data(), name.size()));
  for (auto field = first; field != last; ++field) {
    std::string_view rest(field->value().data(), field->value().size());
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const std::size_t begin = token.find_first_not_of(" \t");
      const std::size_t end = token.find_last_not_of(" \t");
      token = begin == std::string_view::npos ? std::string_view()
                                              : token.substr(begin, end - begin + 1);
      if (beast::iequals(token, value)) {
        return true;
      }
    }
  }
  return false;
}

// A refused handshake: its status, the version we speak, and the two-line
// plain-text body.
void Refuse(Response& response, unsigned status) {
  response.SetHeader("Sec-Websocket-Version", "13");
  webserver::Error(response, webserver::ReasonPhrase(status), status);
  response.Write("Could not open websocket connection\n");
}

void addConnection(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(front().mutex);
  front().connectionMap[connection.get()] = Subscription{connection, {}};
}

// Sends the device list once one is there, no earlier than one period after
// the page asked. The page is not watched meanwhile.
bool waitUntilSendReaders(Connection& connection) {
  Ticker ticker(TIMEOUT);
  while (true) {
    ticker.Wait();
    auto readers = front().handler->GetReaders();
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

// Reads until the page says "readers"; other messages are logged and skipped.
void approveSendingCardData(const std::shared_ptr<Connection>& connection) {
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
        addConnection(connection);
      }
      return;
    }
    log::Print("Received incorrect input message: " + input->String());
  }
}

// One pass of the push, under the lock from start to end.
void sendMessageIfNecessary() {
  Front& state = front();
  std::lock_guard lock(state.mutex);
  if (state.connectionMap.empty()) {
    return;  // nobody subscribed: the device is not read
  }
  const auto data = state.handler->GetData();
  if (!data || data->IsEmpty()) {
    for (auto& [key, subscription] : state.connectionMap) {
      subscription.sent = model::Policy{};
    }
    return;
  }
  std::string text;  // encoded once for every page that needs it
  std::vector<Connection*> removeConnections;
  for (auto& [key, subscription] : state.connectionMap) {
    if (subscription.sent == *data) {
      continue;
    }
    subscription.sent = *data;
    if (text.empty()) {
      text = model::json::ToJson(model::CardData{.Data = *data});
      text.push_back('\n');
    }
    if (auto sent = subscription.connection->Send(text); !sent) {
      log::Print("Websocket message send error: " + log::Quote(sent.error().message));
      removeConnections.push_back(key);
    }
  }
  for (Connection* key : removeConnections) {
    const auto connection = std::move(state.connectionMap[key].connection);
    state.connectionMap.erase(key);
    connection->Close();
  }
}

}  // namespace

void SetHandler(api::Handler& handler) {
  front().handler = &handler;
}

void SetAllowedHosts(std::vector<std::string> allowedHosts) {
  front().allowedHosts = std::move(allowedHosts);
}

void ConnectionHandler(const Request& request, Response& response) {
  if (!HeaderHasToken(request, "Connection", "upgrade") ||
      !HeaderHasToken(request, "Upgrade", "websocket")) {
    Refuse(response, 400);
    return;
  }
  if (request.method != "GET") {
    Refuse(response, 405);
    return;
  }
  if (!HeaderHasToken(request, "Sec-Websocket-Version", "13")) {
    Refuse(response, 400);
    return;
  }
  if (!checkAllowedHosts(front().allowedHosts, request.Header("Origin"))) {
    Refuse(response, 403);
    return;
  }
  if (const auto key = request.Header("Sec-Websocket-Key"); !key || key->empty()) {
    Refuse(response, 400);
    return;
  }
  webserver::TakeOver taken = request.takeOver ? request.takeOver() : webserver::TakeOver{};
  if (!taken.transport) {
    Refuse(response, 500);
    return;
  }
  if (taken.pendingBytes != 0) {
    // The page spoke before it was answered: closed without an answer.
    taken.transport->Close();
    return;
  }
  auto connection = std::make_shared<Connection>(std::move(taken.transport));
  if (!connection->Accept(request)) {
    connection->Close();
    return;
  }
  approveSendingCardData(connection);
}

void StartSendingDataIfNecessary() {
  Ticker ticker(TIMEOUT);
  while (true) {
    ticker.Wait();
    sendMessageIfNecessary();
  }
}

}  // namespace tavro::websocket

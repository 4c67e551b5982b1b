#include "websocket/session.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

namespace tavro::websocket {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;

// The answers to ping and close while a message is awaited.
constexpr std::chrono::seconds kControlAnswerLimit{1};
// The server's frames: a message longer than this continues in further frames.
constexpr std::size_t kWriteBufferBytes = 4096;

// What Beast is shown in place of the page's request. The page's request has
// passed our checks, and only those decide a refusal: Beast's own (one
// "Connection" line, no list in "Sec-WebSocket-Version", HTTP/1.1 only, a key
// of at most 24 characters) would refuse some that pass. Its answer is
// replaced by ours, so the key shown here plays no part.
const bhttp::request<bhttp::empty_body>& UpgradeRequest() {
  static const auto* const request = [] {
    auto* made = new bhttp::request<bhttp::empty_body>(bhttp::verb::get, "/", 11);
    made->set(bhttp::field::host, "localhost");
    made->set(bhttp::field::connection, "Upgrade");
    made->set(bhttp::field::upgrade, "websocket");
    made->set(bhttp::field::sec_websocket_version, "13");
    made->set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    return made;
  }();
  return *request;
}

}  // namespace

Connection::Connection(std::unique_ptr<http::Transport> transport, WriteWatchdog& watchdog,
                       std::string acceptance, TransportStream::executor_type executor)
    : transport_(std::move(transport)),
      watchdog_(watchdog),
      ws_(*transport_, watchdog, std::move(acceptance), std::move(executor)) {
  ws_.read_message_max(MAX_MESSAGE_SIZE);
  ws_.auto_fragment(true);
  ws_.write_buffer_bytes(kWriteBufferBytes);
  ws_.text(true);
  ws_.control_callback([this](beast::websocket::frame_type kind, beast::string_view) {
    if (kind == beast::websocket::frame_type::close &&
        ws_.reason().code == beast::websocket::close_code::none) {
      ws_.next_layer().CloseWithoutCode();
    }
  });
}

model::Status Connection::Accept() {
  beast::error_code ec;
  ws_.accept(UpgradeRequest(), ec);
  if (ec) {
    return model::Fail(ec.message());
  }
  return {};
}

model::Result<std::string> Connection::Read() {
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

model::Status Connection::Send(std::string_view text) {
  beast::error_code ec;
  {
    WriteWatchdog::Guard guard(watchdog_, *transport_, SEND_TIME_LIMIT);
    ws_.write(boost::asio::buffer(text.data(), text.size()), ec);
  }
  if (ec) {
    return model::Fail(ec.message());
  }
  return {};
}

void Connection::Close() {
  transport_->Close();
}

bool Connection::Gone() {
  return transport_->PeerClosed();
}

}  // namespace tavro::websocket

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.hpp"

namespace tavro::testing {

// A WebSocket page written frame by frame, so tests see exactly what the
// server sends and can send what a browser never would.
class WsPage {
 public:
  struct Frame {
    bool fin = true;
    int opcode = 0;  // 1 text, 2 binary, 0 continuation, 8 close, 9 ping, 10 pong
    std::string payload;
  };

  // Opens the socket on `path`; `headers` are extra request lines (each
  // ending in \r\n). `Answer` holds the server's handshake answer; `Open`
  // tells whether it was the upgrade.
  WsPage(std::uint16_t port, const std::string& headers = "", bool tls = false,
         const std::string& path = "/", int receiveBuffer = 0);

  bool Open() const { return answer_.starts_with("HTTP/1.1 101 "); }
  const std::string& Answer() const { return answer_; }

  void SendFrame(int opcode, std::string_view payload, bool fin = true);
  void SendText(std::string_view text) { SendFrame(1, text); }

  // The next frame, or nothing within the timeout (reading can go on) or at
  // the end of the connection.
  std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout);
  // The next data message, its continuation frames joined.
  std::optional<std::string> ReadMessage(std::chrono::milliseconds timeout);

  bool ClosedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return connection_.ClosedByServer(timeout);
  }
  HttpConnection& Connection() { return connection_; }

 private:
  HttpConnection connection_;
  std::string answer_;
};

// The "Sec-WebSocket-Key" every page here sends, and the answer it must get.
inline constexpr std::string_view kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr std::string_view kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

}  // namespace tavro::testing

/*
 * Speaks the client side of WebSocket over an HttpConnection, building and parsing each frame by
 * hand. The constructor sends the upgrade request and stores the answer without judging it. After
 * that, SendFrame writes masked frames, while ReadFrame takes one frame off the connection and
 * ReadMessage joins the payloads of several.
 */
#include "support/ws_client.hpp"

namespace tavro::testing {

WsPage::WsPage(std::uint16_t port, const std::string& headers, bool tls, const std::string& path,
               int receiveBuffer)
    : connection_(port, "127.0.0.1", tls, receiveBuffer) {
  connection_.Send("GET " + path +
                   " HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                   std::string(kSampleKey) + "\r\n" + headers + "\r\n");
  // Read before any frame, so that the handshake's answer is not parsed as one.
  answer_ = connection_.ReadResponse();
}

void WsPage::SendFrame(int opcode, std::string_view payload, bool fin) {
  // Pages mask what they send.
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  std::string frame;
  frame.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  // The second byte holds the mask bit and a length up to 125; 126 and 127 announce a 16-bit or
  // 64-bit length, high byte first. A payload of 300 bytes gives FE 01 2C.
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>(static_cast<std::uint64_t>(payload.size()) >> shift));
    }
  }
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4])));
  }
  connection_.Send(frame);
}

std::optional<WsPage::Frame> WsPage::ReadFrame(std::chrono::milliseconds timeout) {
  std::string head;
  if (!connection_.ReadExactly(head, 2, timeout)) {
    return std::nullopt;
  }
  Frame frame;
  frame.fin = (head[0] & 0x80) != 0;
  frame.opcode = head[0] & 0x0F;
  // The low seven bits are the length itself or, as 126 or 127, the sign that it follows in 2 or 8
  // bytes.
  std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7F;
  const bool masked = (head[1] & 0x80) != 0;
  std::string extra;
  const auto rest = std::chrono::milliseconds(5000);  // the rest of a frame follows at once
  if (length == 126 || length == 127) {
    const std::size_t bytes = length == 126 ? 2 : 8;
    if (!connection_.ReadExactly(extra, bytes, rest)) {
      return std::nullopt;
    }
    length = 0;
    for (const char c : extra) {
      // Bytes 01 2C give 1 * 256 + 44 = 300. The unsigned cast keeps a byte from 0x80 up from
      // being sign-extended over the higher bits.
      length = length << 8 | static_cast<unsigned char>(c);
    }
  }
  std::string mask;
  if (masked && !connection_.ReadExactly(mask, 4, rest)) {
    return std::nullopt;
  }
  if (!connection_.ReadExactly(frame.payload, length, rest)) {
    return std::nullopt;
  }
  if (masked) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i) {
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
    }
  }
  return frame;
}

std::optional<std::string> WsPage::ReadMessage(std::chrono::milliseconds timeout) {
  std::string message;
  while (true) {
    // The timeout starts anew for each frame, so a message in several frames may take longer in
    // all. If a frame fails to come, the parts joined so far are dropped.
    const auto frame = ReadFrame(timeout);
    if (!frame) {
      return std::nullopt;
    }
    if (frame->opcode >= 8) {
      continue;  // control frames are not part of messages
    }
    message += frame->payload;
    if (frame->fin) {
      return message;
    }
  }
}

}  // namespace tavro::testing

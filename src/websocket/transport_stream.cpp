#include "websocket/transport_stream.hpp"

#include <boost/asio/error.hpp>

namespace tavro::websocket {
namespace {

// The close frame Beast answers a close without a code with: FIN and close,
// unmasked, two bytes of payload holding 1000.
constexpr std::string_view kNormalClose{"\x88\x02\x03\xe8", 4};
constexpr std::string_view kCloseWithoutCode{"\x88\x00", 2};

}  // namespace

void TransportStream::WriteAll(std::string_view bytes, boost::system::error_code& ec) {
  std::size_t done = 0;
  while (done < bytes.size() && !ec) {
    done += transport_.WriteSome(boost::asio::buffer(bytes.data() + done, bytes.size() - done), ec);
  }
}

std::size_t TransportStream::WriteFrame(boost::system::error_code& ec) {
  ec = {};
  if (frame_.empty()) {
    return 0;
  }
  const std::size_t taken = frame_.size();
  if (!answered_) {
    // Beast's answer is gathered to its empty line and dropped for ours.
    head_.append(frame_);
    if (const std::size_t end = head_.find("\r\n\r\n"); end != std::string::npos) {
      answered_ = true;
      if (!head_.starts_with("HTTP/1.1 101 ")) {
        // Beast refused what it was shown: nothing goes out, the accept fails.
        ec = boost::asio::error::operation_not_supported;
        return 0;
      }
      std::string out = std::move(acceptance_);
      out.append(head_, end + 4, std::string::npos);
      std::string().swap(head_);  // never needed again
      WriteAll(out, ec);
    }
    return ec ? 0 : taken;
  }
  std::string_view out = frame_;
  if (closeWithoutCode_ && out == kNormalClose) {
    out = kCloseWithoutCode;
  }
  if (limit_) {
    WriteWatchdog::Guard guard(watchdog_, transport_, *limit_);
    WriteAll(out, ec);
  } else {
    WriteAll(out, ec);
  }
  return ec ? 0 : taken;
}

void teardown(boost::beast::role_type, TransportStream& stream, boost::system::error_code& ec) {
  stream.transport().Shutdown();
  ec = {};
}

}  // namespace tavro::websocket

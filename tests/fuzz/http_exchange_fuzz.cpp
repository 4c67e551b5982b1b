// A whole connection as a client (a page, or anything that reaches the
// port) makes it: arbitrary bytes into the web server's session with the
// REST endpoints and, in WebSocket mode, the WebSocket front behind it.
//
// The first byte chooses: bit 0 the mode (WebSocket when set), bits 1-7 how
// many bytes each read takes (1 to 128), so that requests and frames split
// anywhere. The rest is what the client sends before it closes its side; a
// page's frames reach the WebSocket front only when reads end exactly with
// the handshake (a page that speaks before it is answered is closed), as
// one-byte reads do.
//
// What the server writes must be nothing, or answers that each start with a
// status line and a header block a client parses, their bodies as long as
// they say; after a 101, WebSocket frames as a server sends them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <spdlog/sinks/null_sink.h>

#include "api/handler.hpp"
#include "fuzz_check.hpp"
#include "http/origin.hpp"
#include "log/log.hpp"
#include "os/steady_time.hpp"
#include "support/test_stream.hpp"
#include "webserver/app.hpp"
#include "webserver/session.hpp"
#include "websocket/websocket.hpp"

namespace {

namespace bhttp = boost::beast::http;
using namespace tavro;

class Device final : public api::Handler {
 public:
  void Destroy() override {}
  void Init(model::config::DeviceConfig) override {}
  model::Result<model::Policy> GetData() override {
    return model::Policy{.Device = "CARD_READER", .Card = "MHICard", .Surname = "ИВАНОВА"};
  }
  model::Result<std::vector<model::Reader>> GetReaders() override {
    return std::vector<model::Reader>{{"Reader 0", true}};
  }
};

// The time of the readers wait, which never waits here: the device always
// has readers.
os::SteadyTime NoTime() {
  return {[] { return std::chrono::steady_clock::time_point{}; },
          [](std::stop_token, std::chrono::steady_clock::duration) {}};
}

bool StartsAnAnswer(std::string_view rest) {
  return rest.empty() || rest.starts_with("HTTP/1.");
}

// Server frames: unmasked, a known opcode, as long as they say.
void CheckFrames(std::string_view out) {
  while (!out.empty()) {
    FUZZ_CHECK(out.size() >= 2);
    const auto first = static_cast<unsigned char>(out[0]);
    const auto second = static_cast<unsigned char>(out[1]);
    const unsigned opcode = first & 0x0F;
    FUZZ_CHECK(opcode <= 2 || (opcode >= 8 && opcode <= 10));
    FUZZ_CHECK((second & 0x80) == 0);
    std::size_t header = 2;
    std::uint64_t length = second & 0x7F;
    if (length >= 126) {
      const std::size_t bytes = length == 126 ? 2 : 8;
      FUZZ_CHECK(out.size() >= 2 + bytes);
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) {
        length = length << 8 | static_cast<unsigned char>(out[2 + i]);
      }
      header += bytes;
    }
    FUZZ_CHECK(out.size() - header >= length);
    out.remove_prefix(header + static_cast<std::size_t>(length));
  }
}

void CheckOutput(std::string_view out) {
  while (!out.empty()) {
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.eager(false);
    parser.skip(true);  // the header alone: the body is measured below
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(out.data(), out.size()), ec);
    FUZZ_CHECK(!ec);
    FUZZ_CHECK(parser.is_header_done());
    out.remove_prefix(used);
    const auto& answer = parser.get();
    if (answer.result_int() == 101) {
      CheckFrames(out);
      return;
    }
    const auto length = answer.find(bhttp::field::content_length);
    if (length == answer.end()) {
      return;  // a body until the connection ends
    }
    const std::size_t size = std::stoul(std::string(length->value()));
    // The answer to a HEAD request says the length of a body it leaves out.
    if (out.size() >= size && StartsAnAnswer(out.substr(size))) {
      out.remove_prefix(size);
    } else {
      FUZZ_CHECK(StartsAnAnswer(out));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  static const bool quiet = [] {
    log::SetSink(std::make_shared<spdlog::sinks::null_sink_mt>());
    return true;
  }();
  (void)quiet;
  static Device device;
  static const http::OriginRule origins("mis.local,localhost:8080");

  const bool webSocket = (data[0] & 1) != 0;
  const std::size_t readSize = 1 + (data[0] >> 1);
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  model::config::ServerConfig config;
  config.UseWs = webSocket;
  // A front of this connection's own: the pages it subscribes go with it.
  std::unique_ptr<websocket::Front> front;
  http::RequestHandler webSocketHandler;
  if (webSocket) {
    front = std::make_unique<websocket::Front>(device, origins, NoTime(), os::RealSteadyTime());
    webSocketHandler = [&front](const http::Request& request, http::Response& response) {
      front->ConnectionHandler(request, response);
    };
  }
  const webserver::App app(device, config, /*loopbackOnly=*/true, origins, webSocketHandler);
  const http::RequestHandler handler = [&app](const http::Request& request,
                                              http::Response& response) {
    app.Handle(request, response);
  };

  boost::asio::io_context io;
  boost::beast::test::stream server(io);
  boost::beast::test::stream client(io);
  server.connect(client);
  server.append(input);
  server.close_remote();
  server.read_size(readSize);
  const bool takenOver = webserver::ServeRequests(
      server, {.handler = handler, .peer = "fuzz", .date = testing::SessionDate},
      [&server]() -> std::unique_ptr<http::Transport> {
        return std::make_unique<webserver::StreamTransport<boost::beast::test::stream>>(
            std::move(server));
      });
  FUZZ_CHECK(!takenOver || webSocket);
  front.reset();  // ends the connection the front may keep
  CheckOutput(client.str());
  return 0;
}

#include "webserver/server.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "log/log.hpp"
#include "os/error.hpp"
#include "os/thread.hpp"
#include "webserver/platform.hpp"
#include "webserver/router.hpp"

namespace tavro::webserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Browsers send every localhost cookie to every localhost port, so headers
// can be large; the limit is generous but bounded.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// An unread request body is drained up to this much so the connection can
// stay open; beyond it the connection is closed after the answer.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
// A read buffer that grew for a large request is shrunk back between requests.
constexpr std::size_t kIdleBufferCapacity = 4096;

std::string_view View(beast::string_view s) {
  return {s.data(), s.size()};
}

std::string Describe(const tcp::endpoint& endpoint) {
  const auto ip = endpoint.address();
  const std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

std::string Peer(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string("unknown peer") : Describe(endpoint);
}

// The answer to a request that cannot be parsed; the connection then closes.
template <typename Stream>
void ProtocolError(Stream& stream, std::string_view publicError) {
  std::string out = "HTTP/1.1 ";
  out.append(publicError);
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  out.append(publicError);
  boost::system::error_code ec;
  asio::write(stream, asio::buffer(out), ec);
}

bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

// Reads and drops the rest of a request body; false when it is larger than
// the drain limit or the connection fails. Kept out of line so that its
// scratch buffer is on the stack only while a body is drained: every idle
// connection keeps the stack pages its deepest call touched.
template <typename Stream, typename Parser>
[[gnu::noinline]] bool DrainBody(Stream& stream, beast::flat_buffer& buffer, Parser& parser) {
  std::array<char, 4096> scratch;
  std::uint64_t total = 0;
  while (!parser.is_done()) {
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec == http::error::need_buffer) {
      ec = {};
    }
    if (ec) {
      return false;
    }
    total += scratch.size() - parser.get().body().size;
    if (total > kDrainLimit) {
      return false;
    }
  }
  return true;
}

// Answers requests on one connection until it closes or a handler takes it
// over (then true: the stream has moved into `makeTransport`'s result).
template <typename Stream>
bool ServeRequests(Stream& stream, const RequestHandler& handler, const std::string& peer,
                   const std::function<std::unique_ptr<Transport>()>& makeTransport) {
  beast::flat_buffer buffer(kHeaderLimit + 4096);
  Response response;
  std::string out;
  while (true) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      ProtocolError(stream, "431 Request Header Fields Too Large");
      return false;
    }
    if (ec) {
      if (IsParseError(ec) && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        ProtocolError(stream, "400 Bad Request");
      }
      return false;
    }

    const auto& header = parser.get();
    if (header.version() / 10 != 1) {
      ProtocolError(stream, "505 HTTP Version Not Supported: unsupported protocol version");
      return false;
    }
    Request request;
    request.method = View(header.method_string());
    request.target = View(header.target());
    request.version = header.version() == 10 ? 10 : 11;
    request.fields = &header;
    request.message = &header;
    if (const auto hosts = header.count(http::field::host); hosts > 1) {
      ProtocolError(stream, "400 Bad Request: too many Host headers");
      return false;
    } else if (hosts == 0 && request.version == 11) {
      ProtocolError(stream, "400 Bad Request: missing required Host header");
      return false;
    }
    auto target = ParseTarget(request.method, request.target);
    if (!target) {
      ProtocolError(stream, "400 Bad Request");
      return false;
    }
    request.parsed = std::move(*target);
    bool takenOver = false;
    request.takeOver = [&] {
      takenOver = true;
      return TakeOver{makeTransport(), buffer.size()};
    };

    response.Clear();
    try {
      handler(request, response);
    } catch (const std::exception& e) {
      log::Printf("http: panic serving {}: {}", peer, e.what());
      return takenOver;
    }
    if (takenOver) {
      return true;
    }

    // An unread body is drained before answering, so that closing the
    // connection afterwards cannot reset the answer away; a client waiting
    // for "100 Continue" never gets it and the connection closes instead.
    bool close = !header.keep_alive() || response.ClosesAfterReply();
    if (!parser.is_done()) {
      const auto expect = header.find(http::field::expect);
      const bool expectsContinue =
          expect != header.end() && beast::iequals(expect->value(), "100-continue");
      if (expectsContinue || !DrainBody(stream, buffer, parser)) {
        close = true;
      }
    }
    Response::Framing framing;
    framing.version = request.version;
    framing.head = request.method == "HEAD";
    framing.close = close;
    framing.keepAlive10 = request.version == 10 && header.keep_alive();
    out.clear();
    response.Serialize(framing, HttpDate(), out);
    asio::write(stream, asio::buffer(out), ec);
    if (ec || close) {
      return false;
    }
    if (buffer.capacity() > kIdleBufferCapacity && buffer.size() == 0) {
      buffer.shrink_to_fit();
    }
  }
}

void ClosePlain(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

void CloseTls(ssl::stream<tcp::socket>& stream) {
  // Say goodbye without waiting for the client's own close_notify.
  boost::system::error_code ec;
  stream.next_layer().non_blocking(true, ec);
  stream.shutdown(ec);
  ClosePlain(stream.next_layer());
}

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(tcp::socket socket) : socket_(std::move(socket)) {}
  ~PlainTransport() override { Close(); }
  std::size_t ReadSome(asio::mutable_buffer buffer, boost::system::error_code& ec) override {
    return socket_.read_some(buffer, ec);
  }
  std::size_t WriteSome(asio::const_buffer buffer, boost::system::error_code& ec) override {
    return socket_.write_some(buffer, ec);
  }
  void Shutdown() override { platform::ShutdownSocket(socket_); }
  void Close() override { ClosePlain(socket_); }

 private:
  tcp::socket socket_;
};

class TlsTransport final : public Transport {
 public:
  explicit TlsTransport(ssl::stream<tcp::socket> stream) : stream_(std::move(stream)) {}
  ~TlsTransport() override { Close(); }
  std::size_t ReadSome(asio::mutable_buffer buffer, boost::system::error_code& ec) override {
    return stream_.read_some(buffer, ec);
  }
  std::size_t WriteSome(asio::const_buffer buffer, boost::system::error_code& ec) override {
    return stream_.write_some(buffer, ec);
  }
  void Shutdown() override { platform::ShutdownSocket(stream_.next_layer()); }
  void Close() override {
    if (stream_.next_layer().is_open()) {
      CloseTls(stream_);
    }
  }

 private:
  ssl::stream<tcp::socket> stream_;
};

bool LooksLikeHttp(std::string_view head) {
  return head == "GET /" || head == "HEAD " || head == "POST " || head == "PUT /" ||
         head == "OPTIO";
}

void ServeTls(tcp::socket socket, ssl::context& context, const RequestHandler& handler) {
  const std::string peer = Peer(socket);
  // The first bytes tell a TLS client from a plain-HTTP one; they are handed
  // to the handshake afterwards.
  std::array<char, 5> head;
  boost::system::error_code ec;
  const std::size_t n = asio::read(socket, asio::buffer(head), ec);
  if (ec) {
    log::Printf("http: TLS handshake error from {}: {}", peer,
                ec == asio::error::eof ? "EOF" : ec.message());
    ClosePlain(socket);
    return;
  }
  if (LooksLikeHttp(std::string_view(head.data(), n))) {
    asio::write(socket,
                asio::buffer(std::string_view(
                    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS "
                    "server.\n")),
                ec);
    ClosePlain(socket);
    return;
  }
  ssl::stream<tcp::socket> stream(std::move(socket), context);
  stream.handshake(ssl::stream_base::server, asio::buffer(head.data(), n), ec);
  if (ec) {
    log::Printf("http: TLS handshake error from {}: {}", peer, ec.message());
    ClosePlain(stream.next_layer());
    return;
  }
  const bool takenOver = ServeRequests(stream, handler, peer, [&]() -> std::unique_ptr<Transport> {
    return std::make_unique<TlsTransport>(std::move(stream));
  });
  if (!takenOver) {
    CloseTls(stream);
  }
}

model::Result<std::string> ReadWholeFile(const std::string& path) {
  errno = 0;
  std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())),
                   std::ios::binary);
  if (!in.is_open()) {
    return std::unexpected(os::ErrnoError("open " + path, ENOENT));
  }
  // istream::read, not a streambuf iterator: a failed read (the path names a
  // folder) sets badbit instead of throwing out of the stream buffer.
  std::string content;
  std::array<char, 4096> buffer;
  do {
    errno = 0;
    in.read(buffer.data(), buffer.size());
    content.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
  } while (in);
  if (in.bad()) {
    return std::unexpected(os::ErrnoError("read " + path, EIO));
  }
  return content;
}

}  // namespace

struct Server::Shared {
  asio::io_context io;
  RequestHandler handler;
  std::optional<ssl::context> tls;
};

model::Result<ListenPlan> PlanListen(std::string_view listenAddress) {
  using asio::ip::address;
  ListenPlan plan;
  if (listenAddress.empty() || beast::iequals(listenAddress, "localhost")) {
    plan.addresses.push_back({asio::ip::make_address("127.0.0.1")});
    plan.addresses.push_back({asio::ip::make_address("::1"), /*optional=*/true});
    plan.loopbackOnly = true;
    return plan;
  }
  if (listenAddress == "0.0.0.0" || listenAddress == "::" || listenAddress == "[::]") {
    plan.addresses.push_back({asio::ip::make_address("::"), false, /*dualStack=*/true});
    return plan;
  }
  std::string_view literal = listenAddress;
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  boost::system::error_code ec;
  const address ip = asio::ip::make_address(std::string(literal), ec);
  if (ec) {
    return model::Fail("listen tcp: \"" + std::string(listenAddress) +
                       "\" is not an IP address (use localhost, 0.0.0.0, :: or one address)");
  }
  plan.addresses.push_back({ip});
  plan.loopbackOnly = ip.is_loopback();
  return plan;
}

Server::Server(RequestHandler handler) : shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
}

Server::~Server() = default;

model::Status Server::Listen(const ListenPlan& plan, std::int32_t port) {
  if (port < 0 || port > 65535) {
    return model::Fail("listen tcp: address " + std::to_string(port) + ": invalid port");
  }
  for (const ListenPlan::Address& address : plan.addresses) {
    auto acceptor = std::make_unique<tcp::acceptor>(shared_->io);
    tcp::endpoint endpoint(address.ip, static_cast<std::uint16_t>(port));
    boost::system::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (ec && address.dualStack && platform::IsIpv6Unavailable(ec)) {
      // No IPv6 here: every interface means every IPv4 interface.
      endpoint = tcp::endpoint(tcp::v4(), static_cast<std::uint16_t>(port));
      acceptor->open(endpoint.protocol(), ec);
    }
    if (!ec && endpoint.address().is_v6()) {
      acceptor->set_option(asio::ip::v6_only(!address.dualStack), ec);
    }
    boost::system::error_code prepared;
    if (!ec) {
      platform::PrepareListener(*acceptor, prepared);
    }
    if (!ec && !prepared) {
      acceptor->bind(endpoint, ec);
    }
    if (ec && address.optional && platform::IsIpv6Unavailable(ec)) {
      continue;
    }
    if (ec || prepared) {
      return model::Fail("listen tcp " + Describe(endpoint) +
                         ": bind: " + (ec ? ec.message() : prepared.message()));
    }
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return model::Fail("listen tcp " + Describe(endpoint) + ": " + ec.message());
    }
    acceptors_.push_back(std::move(acceptor));
  }
  return {};
}

model::Status Server::UseTls(const std::string& certFile, const std::string& keyFile) {
  auto cert = ReadWholeFile(certFile);
  if (!cert) {
    return std::unexpected(cert.error());
  }
  auto key = ReadWholeFile(keyFile);
  if (!key) {
    return std::unexpected(key.error());
  }
  ssl::context context(ssl::context::tls_server);
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                      ssl::context::single_dh_use);
  boost::system::error_code ec;
  context.use_certificate_chain(asio::buffer(*cert), ec);
  if (ec) {
    return model::Fail("tls: no certificate in " + certFile + ": " + ec.message());
  }
  context.use_private_key(asio::buffer(*key), ssl::context::pem, ec);
  const bool mismatch =
      ec ? ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH
         : SSL_CTX_check_private_key(context.native_handle()) != 1;
  if (mismatch) {
    return model::Fail("tls: private key in " + keyFile + " does not match the certificate in " +
                       certFile);
  }
  if (ec) {
    return model::Fail("tls: no private key in " + keyFile + ": " + ec.message());
  }
  shared_->tls.emplace(std::move(context));
  return {};
}

std::uint16_t Server::Port() const {
  boost::system::error_code ec;
  return acceptors_.empty() ? 0 : acceptors_.front()->local_endpoint(ec).port();
}

namespace {

model::Status AcceptLoop(tcp::acceptor& acceptor, const std::shared_ptr<Server::Shared>& shared);

}  // namespace

model::Status Server::Serve() {
  if (acceptors_.empty()) {
    return model::Fail("listen tcp: no address to listen on");
  }
  for (std::size_t i = 1; i < acceptors_.size(); ++i) {
    auto started = os::StartThread(
        [this, i] {
          auto failed = AcceptLoop(*acceptors_[i], shared_);
          log::Fatal("Web server run error: " + failed.error().message);
        },
        platform::kThreadStack);
    if (!started) {
      return started;
    }
  }
  return AcceptLoop(*acceptors_.front(), shared_);
}

namespace {

model::Status AcceptLoop(tcp::acceptor& acceptor, const std::shared_ptr<Server::Shared>& shared) {
  std::chrono::milliseconds delay{0};
  while (true) {
    tcp::socket socket(shared->io);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) {
      if (!platform::IsTemporaryAcceptError(ec)) {
        const std::string reason = ec.message();
        return model::Fail("accept tcp " + Describe(acceptor.local_endpoint(ec)) + ": " + reason);
      }
      delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
      log::Printf("http: Accept error: {}; retrying in {}ms", ec.message(), delay.count());
      std::this_thread::sleep_for(delay);
      continue;
    }
    delay = 0ms;
    // Answers are written whole; waiting to merge them with more only adds latency.
    socket.set_option(tcp::no_delay(true), ec);
    auto started = os::StartThread(
        [shared, socket = std::move(socket)]() mutable {
          if (shared->tls) {
            ServeTls(std::move(socket), *shared->tls, shared->handler);
          } else {
            const bool takenOver = ServeRequests(
                socket, shared->handler, Peer(socket), [&]() -> std::unique_ptr<Transport> {
                  return std::make_unique<PlainTransport>(std::move(socket));
                });
            if (!takenOver) {
              ClosePlain(socket);
            }
          }
        },
        platform::kThreadStack);
    if (!started) {
      // The connection closes with the thread's body, which never ran.
      log::Printf("http: cannot serve a connection: {}", started.error().message);
    }
  }
}

}  // namespace

}  // namespace tavro::webserver

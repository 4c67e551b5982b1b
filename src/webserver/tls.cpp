#include "webserver/tls.hpp"

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "log/log.hpp"
#include "os/error.hpp"
#include "webserver/stream_transport.hpp"

namespace tavro::webserver {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;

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

// OpenSSL asks this for the pass phrase of a locked key: it records that it
// was asked (in the bool `asked` points to) and refuses, so that OpenSSL
// gives up instead of asking on the console.
int refusePassPhrase(char*, int, int, void* asked) {
  if (asked != nullptr) {
    *static_cast<bool*>(asked) = true;
  }
  return -1;
}

std::unexpected<TlsError> tlsFail(TlsFault fault, std::string message) {
  return std::unexpected(TlsError{fault, model::Error{std::move(message)}});
}

bool LooksLikeHttp(std::string_view head) {
  return head == "GET /" || head == "HEAD " || head == "POST " || head == "PUT /" ||
         head == "OPTIO";
}

}  // namespace

std::expected<ssl::context, TlsError> LoadTlsContext(const std::string& certFile,
                                                     const std::string& keyFile) {
  auto cert = ReadWholeFile(certFile);
  if (!cert) {
    return std::unexpected(TlsError{TlsFault::File, std::move(cert.error())});
  }
  auto key = ReadWholeFile(keyFile);
  if (!key) {
    return std::unexpected(TlsError{TlsFault::File, std::move(key.error())});
  }
  ssl::context context(ssl::context::tls_server);
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                      ssl::context::single_dh_use);
  // Asio reads the certificate and the key with the context's callback;
  // without one, OpenSSL asks on the console.
  bool askedForPassPhrase = false;
  SSL_CTX_set_default_passwd_cb(context.native_handle(), refusePassPhrase);
  SSL_CTX_set_default_passwd_cb_userdata(context.native_handle(), &askedForPassPhrase);
  boost::system::error_code certError;
  boost::system::error_code ec;
  context.use_certificate_chain(asio::buffer(*cert), certError);
  if (!certError) {
    context.use_private_key(asio::buffer(*key), ssl::context::pem, ec);
  }
  // Before anything returns: the context outlives the flag, and Asio's
  // destructor would take what the user data points to for its own. The
  // callback goes on refusing without it.
  SSL_CTX_set_default_passwd_cb_userdata(context.native_handle(), nullptr);
  if (certError) {
    return tlsFail(TlsFault::Certificate,
                   "tls: no certificate in " + certFile + ": " + certError.message());
  }
  if (askedForPassPhrase) {
    ERR_clear_error();
    return tlsFail(TlsFault::LockedKey,
                   "tls: the private key in " + keyFile +
                       " is locked with a pass phrase, which is not supported: nobody is there "
                       "to type it when the service starts. Write the key without a pass phrase "
                       "(openssl pkey -in " +
                       keyFile +
                       " -out key-plain.pem asks for it once), let only the service's user read "
                       "the new file, and set \"key_file_path\" to it");
  }
  const bool mismatch =
      ec ? ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH
         : SSL_CTX_check_private_key(context.native_handle()) != 1;
  if (mismatch) {
    return tlsFail(TlsFault::Mismatch, "tls: private key in " + keyFile +
                                           " does not match the certificate in " + certFile);
  }
  if (ec) {
    return tlsFail(TlsFault::Key, "tls: no private key in " + keyFile + ": " + ec.message());
  }
  return context;
}

void ServeTls(tcp::socket socket, ssl::context& context, const SessionContext& session) {
  // The first bytes tell a TLS client from a plain-HTTP one; they are handed
  // to the handshake afterwards.
  std::array<char, 5> head;
  boost::system::error_code ec;
  const std::size_t n = asio::read(socket, asio::buffer(head), ec);
  if (ec) {
    log::Printf("http: TLS handshake error from {}: {}", session.peer,
                ec == asio::error::eof ? "EOF" : ec.message());
    StreamEnd<tcp::socket>::Close(socket);
    return;
  }
  if (LooksLikeHttp(std::string_view(head.data(), n))) {
    asio::write(socket,
                asio::buffer(std::string_view(
                    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS "
                    "server.\n")),
                ec);
    StreamEnd<tcp::socket>::Close(socket);
    return;
  }
  TlsStream stream(std::move(socket), context);
  stream.handshake(ssl::stream_base::server, asio::buffer(head.data(), n), ec);
  if (ec) {
    log::Printf("http: TLS handshake error from {}: {}", session.peer, ec.message());
    StreamEnd<tcp::socket>::Close(stream.next_layer());
    return;
  }
  const bool takenOver = ServeRequests(stream, session, [&]() -> std::unique_ptr<http::Transport> {
    return std::make_unique<StreamTransport<TlsStream>>(std::move(stream));
  });
  if (!takenOver) {
    StreamEnd<TlsStream>::Close(stream);
  }
}

}  // namespace tavro::webserver

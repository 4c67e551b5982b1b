#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "model/error.hpp"
#include "webserver/session.hpp"

// HTTPS: the server's certificate and key, and a connection served over TLS.
namespace tavro::webserver {

// What keeps a certificate and its key from being used.
enum class TlsFault {
  File,         // a file cannot be read
  Certificate,  // no certificate in the certificate's file
  Key,          // no private key in the key's file
  LockedKey,    // the key is locked with a pass phrase
  Mismatch,     // the key is not the certificate's
};

struct TlsError {
  TlsFault fault;
  model::Error error;  // names the file at fault and, for a locked key, what to do
};

// A TLS server context for a PEM certificate chain and its key. A key
// locked with a pass phrase is refused at once: OpenSSL would ask for the
// phrase on the console, which a service does not have and where a console
// start would wait for ever.
std::expected<boost::asio::ssl::context, TlsError> LoadTlsContext(const std::string& certFile,
                                                                  const std::string& keyFile);

// Serves one connection over TLS; a client that speaks plain HTTP is told
// so, a failed handshake is logged, and the connection is closed.
void ServeTls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context,
              const SessionContext& session);

}  // namespace tavro::webserver

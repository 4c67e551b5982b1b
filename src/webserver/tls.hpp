#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "model/error.hpp"
#include "webserver/session.hpp"

// HTTPS: the server's certificate and key, and a connection served over TLS.
namespace tavro::webserver {

// A TLS server context for a PEM certificate chain and its key; the error
// names the file at fault.
model::Result<boost::asio::ssl::context> LoadTlsContext(const std::string& certFile,
                                                        const std::string& keyFile);

// Serves one connection over TLS; a client that speaks plain HTTP is told
// so, a failed handshake is logged, and the connection is closed.
void ServeTls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context,
              const SessionContext& session);

}  // namespace tavro::webserver

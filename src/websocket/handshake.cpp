#include "websocket/handshake.hpp"

#include <array>

#include <boost/beast/core/string.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tavro::websocket {

bool HeaderHasToken(const http::Request& request, std::string_view name, std::string_view value) {
  if (request.fields == nullptr) {
    return false;
  }
  const auto [first, last] =
      request.fields->equal_range(boost::beast::string_view(name.data(), name.size()));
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
      if (boost::beast::iequals(token, value)) {
        return true;
      }
    }
  }
  return false;
}

unsigned CheckHandshake(const http::Request& request, const http::OriginRule& origins) {
  if (!HeaderHasToken(request, "Connection", "upgrade") ||
      !HeaderHasToken(request, "Upgrade", "websocket")) {
    return 400;
  }
  if (request.method != "GET") {
    return 405;
  }
  if (!HeaderHasToken(request, "Sec-Websocket-Version", "13")) {
    return 400;
  }
  if (!origins.Allows(request.Header("Origin"))) {
    return 403;
  }
  if (const auto key = request.Header("Sec-Websocket-Key"); !key || key->empty()) {
    return 400;
  }
  return 0;
}

void Refuse(http::Response& response, unsigned status) {
  response.SetHeader("Sec-Websocket-Version", "13");
  http::Error(response, http::ReasonPhrase(status), status);
  response.Write("Could not open websocket connection\n");
}

std::string Acceptance(std::string_view key) {
  // RFC 6455: base64 of the SHA-1 of the key as sent and the protocol's GUID.
  std::string input(key);
  input.append("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest;
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> encoded;
  const int length = EVP_EncodeBlock(encoded.data(), digest.data(), SHA_DIGEST_LENGTH);
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  answer.append(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
  answer.append("\r\n\r\n");
  return answer;
}

}  // namespace tavro::websocket

#include "websocket/handshake.hpp"

#include <array>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/core/string.hpp>

namespace tavro::websocket {

// Not Beast's token_list, which stops at the first element that is not a
// token ("foo bar, upgrade" would not name upgrade): this splits at every
// comma and trims, as the clients' own libraries read such lists.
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
  // RFC 6455: base64 of the SHA-1 of the key as sent and the protocol's
  // GUID. Beast's own helpers, which take any length of key.
  namespace detail = boost::beast::detail;
  constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  detail::sha1_context context;
  detail::init(context);
  detail::update(context, key.data(), key.size());
  detail::update(context, kGuid.data(), kGuid.size());
  std::array<unsigned char, detail::sha1::DIGEST_BYTES> digest;
  detail::finish(context, digest.data());
  std::array<char, detail::base64::encoded_size(detail::sha1::DIGEST_BYTES)> encoded;
  const std::size_t length = detail::base64::encode(encoded.data(), digest.data(), digest.size());
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  answer.append(encoded.data(), length);
  answer.append("\r\n\r\n");
  return answer;
}

}  // namespace tavro::websocket

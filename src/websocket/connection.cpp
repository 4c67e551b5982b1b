#include "websocket/connection.hpp"

#include <boost/beast/core/string.hpp>

#include "websocket/origin.hpp"

namespace tavro::websocket {
namespace {

using webserver::Request;
using webserver::Response;

// Whether any comma-separated token of any line of the header equals `value`,
// without regard to ASCII case.
bool HeaderHasToken(const Request& request, std::string_view name, std::string_view value) {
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

void Refuse(Response& response, unsigned status) {
  response.SetHeader("Sec-Websocket-Version", "13");
  webserver::Error(response, webserver::ReasonPhrase(status), status);
  response.Write("Could not open websocket connection\n");
}

}  // namespace

std::function<void(const Request&, Response&)> ConnectionHandler(
    std::vector<std::string> allowedHosts) {
  return [allowedHosts = std::move(allowedHosts)](const Request& request, Response& response) {
    if (!HeaderHasToken(request, "Connection", "upgrade") ||
        !HeaderHasToken(request, "Upgrade", "websocket")) {
      Refuse(response, 400);
    } else if (request.method != "GET") {
      Refuse(response, 405);
    } else if (!HeaderHasToken(request, "Sec-Websocket-Version", "13")) {
      Refuse(response, 400);
    } else if (!checkAllowedHosts(allowedHosts, request.Header("Origin"))) {
      Refuse(response, 403);
    } else if (const auto key = request.Header("Sec-Websocket-Key"); !key || key->empty()) {
      Refuse(response, 400);
    } else {
      // The connection cannot be taken over from the HTTP server (yet).
      Refuse(response, 500);
    }
  };
}

}  // namespace tavro::websocket

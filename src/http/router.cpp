#include "http/router.hpp"

#include <boost/url/pct_string_view.hpp>

#include "text/hex.hpp"

namespace tavro::http {
namespace {

using text::kUpperHexDigits;

bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string HexEscapeNonAscii(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      out.push_back('%');
      out.push_back(kUpperHexDigits[byte >> 4]);
      out.push_back(kUpperHexDigits[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsSchemeChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

}  // namespace

std::string CleanPath(std::string_view path) {
  // The rooted case of the usual lexical clean; `out` never loses its leading '/'.
  std::string out = "/";
  std::size_t r = 0;
  const std::size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      while (out.size() > 1 && out.back() != '/') {
        out.pop_back();
      }
      if (out.size() > 1) {
        out.pop_back();
      }
    } else {
      if (out.size() != 1) {
        out.push_back('/');
      }
      for (; r < n && path[r] != '/'; ++r) {
        out.push_back(path[r]);
      }
    }
  }
  if (!path.empty() && path.back() == '/' && out != "/") {
    out.push_back('/');
  }
  return out;
}

std::optional<std::string> DecodePath(std::string_view raw) {
  // Checks every escape; anything else stands as it is, '+' included.
  const auto escaped = boost::urls::make_pct_string_view(raw);
  if (!escaped) {
    return std::nullopt;
  }
  return escaped->decode();
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (KeptInPath(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kUpperHexDigits[byte >> 4]);
      out.push_back(kUpperHexDigits[byte & 0xF]);
    }
  }
  return out;
}

std::optional<Target> ParseTarget(std::string_view method, std::string_view target) {
  Target parsed;
  if (target == "*") {
    parsed.asterisk = true;
    return parsed;
  }
  if (method == "CONNECT" && !target.starts_with('/')) {
    return parsed;  // an authority: no path
  }
  std::string_view rest = target;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    parsed.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    // Absolute form: scheme "://" authority, then the path.
    std::size_t i = 0;
    while (i < rest.size() && IsSchemeChar(rest[i], i == 0)) {
      ++i;
    }
    if (i == 0 || !rest.substr(i).starts_with("://")) {
      return std::nullopt;
    }
    rest = rest.substr(i + 3);
    const std::size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  auto decoded = DecodePath(rest);
  if (!decoded) {
    return std::nullopt;
  }
  parsed.path = std::move(*decoded);
  return parsed;
}

RouteMatch FindRoute(bool webSocketMode, std::string_view method, const Target& target) {
  if (method != "CONNECT") {
    std::string clean = CleanPath(target.path);
    if (clean != target.path) {
      std::string location = EscapePath(clean);
      if (!target.rawQuery.empty()) {
        location.push_back('?');
        location.append(target.rawQuery);
      }
      return {Route::Redirect, std::move(location)};
    }
  }
  if (webSocketMode) {
    // "/" matches every rooted path; an authority has none.
    return {target.path.starts_with('/') ? Route::WebSocket : Route::NotFound, {}};
  }
  if (target.path == "/readers") {
    return {Route::Readers, {}};
  }
  if (target.path == "/data") {
    return {Route::Data, {}};
  }
  return {Route::NotFound, {}};
}

void Redirect(Response& response, std::string_view method, std::string_view location) {
  response.SetHeader("Location", HexEscapeNonAscii(location));
  if (method == "GET" || method == "HEAD") {
    response.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  response.SetStatus(301);
  if (method == "GET") {
    response.Write("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
  }
}

}  // namespace tavro::http

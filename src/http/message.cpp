#include "http/message.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tavro::http {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return boost::beast::iequals(a, b);
}

}  // namespace

std::optional<std::string_view> Request::Header(std::string_view name) const {
  if (fields == nullptr) {
    return std::nullopt;
  }
  const auto it = fields->find(boost::beast::string_view(name.data(), name.size()));
  if (it == fields->end()) {
    return std::nullopt;
  }
  return std::string_view(it->value().data(), it->value().size());
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  for (Field& field : headers_) {
    if (SameName(field.name, name)) {
      field.value.assign(value);
      return;
    }
  }
  headers_.push_back({std::string(name), std::string(value)});
}

const std::string* Response::FindHeader(std::string_view name) const {
  for (const Field& field : headers_) {
    if (SameName(field.name, name)) {
      return &field.value;
    }
  }
  return nullptr;
}

void Response::Clear() {
  status_ = 200;
  headers_.clear();
  body_.clear();
  closeAfterReply_ = false;
}

void Response::Serialize(const Framing& framing, std::string_view date, std::string& out) const {
  out.append(framing.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(status_));
  out.push_back(' ');
  out.append(ReasonPhrase(status_));
  out.append("\r\n");
  std::vector<const Field*> sorted;
  sorted.reserve(headers_.size());
  for (const Field& field : headers_) {
    sorted.push_back(&field);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->name < b->name; });
  for (const Field* field : sorted) {
    out.append(field->name).append(": ").append(field->value).append("\r\n");
  }
  out.append("Date: ").append(date).append("\r\n");
  // A HEAD answer carries the length the body would have, when there is one.
  if (!framing.head || !body_.empty()) {
    out.append("Content-Length: ").append(std::to_string(body_.size())).append("\r\n");
  }
  if (framing.close && framing.version == 11) {
    out.append("Connection: close\r\n");
  } else if (!framing.close && framing.version == 10 && framing.keepAlive10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  if (!framing.head) {
    out.append(body_);
  }
}

void Error(Response& response, std::string_view message, unsigned status) {
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.SetStatus(status);
  response.Write(message);
  response.Write("\n");
}

std::string_view ReasonPhrase(unsigned status) {
  const auto phrase =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return {phrase.data(), phrase.size()};
}

std::string_view HttpDate() {
  // Formatted once a second per thread: formatting is too slow for every answer.
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[32];
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cachedSecond) {
    const auto end = fmt::format_to_n(cached, sizeof cached - 1, "{:%a, %d %b %Y %H:%M:%S GMT}",
                                      fmt::gmtime(now));
    *end.out = '\0';
    cachedSecond = now;
  }
  return cached;
}

std::string ProtocolErrorAnswer(std::string_view publicError) {
  std::string out = "HTTP/1.1 ";
  out.append(publicError);
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  out.append(publicError);
  return out;
}

}  // namespace tavro::http

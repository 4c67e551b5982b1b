#include "check/service_front.hpp"

#include <exception>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include "check/port_check.hpp"
#include "log/quote.hpp"

namespace tavro::check {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using std::chrono::steady_clock;
using Error = boost::system::error_code;

// How long a service that runs may take to answer: it answers at once.
constexpr std::chrono::seconds kAnswerWait{3};
// How often /data is polled for a scan: a page polls about as often.
constexpr std::chrono::milliseconds kPollEvery{250};

auto redirect(Error& error) {
  return asio::redirect_error(asio::use_awaitable, error);
}

model::Error failed(std::string_view step, const Error& error) {
  return {std::string(step) + ": " +
          (error == asio::error::eof || error == websocket::error::closed
               ? std::string("the connection was closed")
               : error.message())};
}

std::string text(const json::value* value) {
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

model::Result<std::vector<model::Reader>> parseReaders(const json::value& value) {
  if (!value.is_array()) {
    return model::Fail("the readers are not a JSON array");
  }
  std::vector<model::Reader> readers;
  for (const json::value& entry : value.as_array()) {
    const json::object* object = entry.if_object();
    if (object == nullptr) {
      return model::Fail("a reader is not a JSON object");
    }
    const json::value* card = object->if_contains("card");
    readers.push_back(
        {text(object->if_contains("name")), card != nullptr && card->is_bool() && card->as_bool()});
  }
  return readers;
}

model::Policy parsePolicy(const json::object& object) {
  model::Policy policy;
  policy.Device = text(object.if_contains("device"));
  policy.Card = text(object.if_contains("card"));
  policy.Name = text(object.if_contains("name"));
  policy.Surname = text(object.if_contains("surname"));
  policy.Patronymic = text(object.if_contains("patronymic"));
  policy.BirthDate = text(object.if_contains("birthDate"));
  if (const json::value* gender = object.if_contains("gender");
      gender != nullptr && gender->is_int64()) {
    policy.Gender = static_cast<std::uint8_t>(gender->as_int64());
  }
  policy.Type = text(object.if_contains("policyType"));
  policy.Number = text(object.if_contains("policyNumber"));
  policy.IssueDate = text(object.if_contains("policyIssueDate"));
  policy.InsuranceNumber = text(object.if_contains("insuranceAccountNumber"));
  return policy;
}

model::Result<json::value> parse(std::string_view body) {
  Error error;
  json::value value = json::parse(body, error);
  if (error) {
    return model::Fail("the answer is not JSON: " + error.message());
  }
  return value;
}

// A scan's record, not a card's: a mix program serves both at /data.
bool isScan(const model::Policy& policy) {
  return policy.Device == "BARCODE_SCANNER";
}

// One question to the service, asked over a stream of its kind.
class Question {
 public:
  virtual ~Question() = default;
  virtual asio::awaitable<model::Status> Rest(tcp::socket& stream) = 0;
  virtual asio::awaitable<model::Status> Rest(ssl::stream<tcp::socket>& stream) = 0;
  virtual asio::awaitable<model::Status> WebSocket(tcp::socket& stream) = 0;
  virtual asio::awaitable<model::Status> WebSocket(ssl::stream<tcp::socket>& stream) = 0;
};

// GET `target` on one kept-alive connection: the status and the body.
struct Answer {
  unsigned status = 0;
  std::string body;
};

template <typename Stream>
asio::awaitable<model::Result<Answer>> get(Stream& stream, beast::flat_buffer& buffer,
                                           std::string_view target) {
  http::request<http::empty_body> request{http::verb::get, target, 11};
  // The service takes loopback names only, and a request without Origin
  // whatever its "allowed_hosts".
  request.set(http::field::host, "localhost");
  Error error;
  co_await http::async_write(stream, request, redirect(error));
  if (error) {
    co_return std::unexpected(failed("write GET " + std::string(target), error));
  }
  http::response_parser<http::string_body> parser;
  parser.body_limit(1 << 20);
  co_await http::async_read(stream, buffer, parser, redirect(error));
  if (error) {
    co_return std::unexpected(failed("read the answer to GET " + std::string(target), error));
  }
  co_return Answer{parser.get().result_int(), parser.get().body()};
}

template <typename Stream>
asio::awaitable<model::Status> openWebSocket(websocket::stream<Stream&>& socket) {
  Error error;
  co_await socket.async_handshake("localhost", "/", redirect(error));
  if (error) {
    co_return std::unexpected(failed("WebSocket handshake", error));
  }
  co_await socket.async_write(asio::buffer(std::string_view(R"({"type":"readers"})")),
                              redirect(error));
  if (error) {
    co_return std::unexpected(failed("WebSocket write", error));
  }
  co_return model::Status{};
}

// Reads messages until `take` says it has what it wanted (true) or fails.
template <typename Stream, typename Take>
asio::awaitable<model::Status> readMessages(websocket::stream<Stream&>& socket, Take take) {
  while (true) {
    beast::flat_buffer buffer;
    Error error;
    co_await socket.async_read(buffer, redirect(error));
    if (error) {
      co_return std::unexpected(failed("WebSocket read", error));
    }
    const std::string message = beast::buffers_to_string(buffer.data());
    auto value = parse(message);
    if (!value) {
      co_return std::unexpected(value.error());
    }
    const json::object* object = value->if_object();
    if (object == nullptr) {
      continue;
    }
    auto taken = take(text(object->if_contains("type")), object->if_contains("data"));
    if (!taken) {
      co_return std::unexpected(taken.error());
    }
    if (*taken) {
      co_return model::Status{};
    }
  }
}

class ReadersQuestion final : public Question {
 public:
  std::vector<model::Reader> readers;

  asio::awaitable<model::Status> Rest(tcp::socket& stream) override { return rest(stream); }
  asio::awaitable<model::Status> Rest(ssl::stream<tcp::socket>& stream) override {
    return rest(stream);
  }
  asio::awaitable<model::Status> WebSocket(tcp::socket& stream) override {
    return webSocket(stream);
  }
  asio::awaitable<model::Status> WebSocket(ssl::stream<tcp::socket>& stream) override {
    return webSocket(stream);
  }

 private:
  template <typename Stream>
  asio::awaitable<model::Status> rest(Stream& stream) {
    beast::flat_buffer buffer;
    auto answer = co_await get(stream, buffer, "/readers");
    if (!answer) {
      co_return std::unexpected(answer.error());
    }
    if (answer->status == 404) {
      co_return model::Status{};  // no device
    }
    if (answer->status != 200) {
      co_return model::Fail("GET /readers answered " + std::to_string(answer->status) + " " +
                            log::Quote(answer->body));
    }
    auto value = parse(answer->body);
    if (!value) {
      co_return std::unexpected(value.error());
    }
    auto listed = parseReaders(*value);
    if (!listed) {
      co_return std::unexpected(listed.error());
    }
    readers = std::move(*listed);
    co_return model::Status{};
  }

  template <typename Stream>
  asio::awaitable<model::Status> webSocket(Stream& stream) {
    websocket::stream<Stream&> socket(stream);
    if (auto opened = co_await openWebSocket(socket); !opened) {
      co_return opened;
    }
    co_return co_await readMessages(
        socket, [this](const std::string& type, const json::value* data) -> model::Result<bool> {
          if (type != "readers") {
            return false;
          }
          auto listed =
              data == nullptr ? model::Result<std::vector<model::Reader>>() : parseReaders(*data);
          if (!listed) {
            return std::unexpected(listed.error());
          }
          readers = std::move(*listed);
          return true;
        });
  }
};

// GET /readers's status alone, in either mode: whether something that
// speaks HTTP answers there (a WebSocket front answers it too, with 400).
class StatusQuestion final : public Question {
 public:
  unsigned status = 0;

  asio::awaitable<model::Status> Rest(tcp::socket& stream) override { return rest(stream); }
  asio::awaitable<model::Status> Rest(ssl::stream<tcp::socket>& stream) override {
    return rest(stream);
  }
  asio::awaitable<model::Status> WebSocket(tcp::socket& stream) override { return rest(stream); }
  asio::awaitable<model::Status> WebSocket(ssl::stream<tcp::socket>& stream) override {
    return rest(stream);
  }

 private:
  template <typename Stream>
  asio::awaitable<model::Status> rest(Stream& stream) {
    beast::flat_buffer buffer;
    auto answer = co_await get(stream, buffer, "/readers");
    if (!answer) {
      co_return std::unexpected(answer.error());
    }
    status = answer->status;
    co_return model::Status{};
  }
};

class ScanQuestion final : public Question {
 public:
  explicit ScanQuestion(steady_clock::time_point deadline) : deadline_(deadline) {}
  std::optional<model::Policy> scan;

  asio::awaitable<model::Status> Rest(tcp::socket& stream) override { return rest(stream); }
  asio::awaitable<model::Status> Rest(ssl::stream<tcp::socket>& stream) override {
    return rest(stream);
  }
  asio::awaitable<model::Status> WebSocket(tcp::socket& stream) override {
    return webSocket(stream);
  }
  asio::awaitable<model::Status> WebSocket(ssl::stream<tcp::socket>& stream) override {
    return webSocket(stream);
  }

 private:
  template <typename Stream>
  asio::awaitable<model::Status> rest(Stream& stream) {
    beast::flat_buffer buffer;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (steady_clock::now() < deadline_) {
      auto answer = co_await get(stream, buffer, "/data");
      if (!answer) {
        co_return std::unexpected(answer.error());
      }
      if (answer->status == 200) {
        auto value = parse(answer->body);
        if (!value) {
          co_return std::unexpected(value.error());
        }
        if (const json::object* object = value->if_object(); object != nullptr) {
          if (model::Policy policy = parsePolicy(*object); isScan(policy)) {
            scan = std::move(policy);
            co_return model::Status{};
          }
        }
      } else if (answer->status != 404) {
        // A device error: the page would show it; the check tells it.
        co_return model::Fail("GET /data answered " + std::to_string(answer->status) + " " +
                              log::Quote(answer->body));
      }
      timer.expires_after(kPollEvery);
      Error error;
      co_await timer.async_wait(redirect(error));
    }
    co_return model::Status{};
  }

  template <typename Stream>
  asio::awaitable<model::Status> webSocket(Stream& stream) {
    websocket::stream<Stream&> socket(stream);
    if (auto opened = co_await openWebSocket(socket); !opened) {
      co_return opened;
    }
    co_return co_await readMessages(
        socket, [this](const std::string& type, const json::value* data) -> model::Result<bool> {
          if (type != "data" || data == nullptr || !data->is_object()) {
            return false;
          }
          model::Policy policy = parsePolicy(data->as_object());
          if (!isScan(policy)) {
            return false;
          }
          scan = std::move(policy);
          return true;
        });
  }

  const steady_clock::time_point deadline_;
};

// Connects to the service, over TLS when it serves so, and asks `question`
// in its mode; gives up after `wait`. `quietEnd`: the end of the wait is the
// question's own answer (nothing came), not a failure.
model::Status ask(const RunningService& service, Question& question, steady_clock::duration wait,
                  bool quietEnd) {
  Error addressError;
  const auto address = asio::ip::make_address(service.host, addressError);
  if (addressError) {
    return model::Fail("address " + service.host + ": " + addressError.message());
  }
  const tcp::endpoint endpoint(address, service.port);
  // Only the answer matters here; the certificate has a check of its own.
  ssl::context context(ssl::context::tls_client);
  context.set_verify_mode(ssl::verify_none);
  std::optional<model::Status> outcome;
  asio::io_context io;
  auto talk = [&]() -> asio::awaitable<void> {
    tcp::socket socket(io);
    Error error;
    co_await socket.async_connect(endpoint, redirect(error));
    if (error) {
      outcome = std::unexpected(failed("connect " + webserver::Describe(endpoint), error));
      co_return;
    }
    if (!service.tls) {
      // One co_await a statement: GCC 12 mishandles awaitables chosen in a
      // conditional expression.
      if (service.webSocket) {
        outcome = co_await question.WebSocket(socket);
      } else {
        outcome = co_await question.Rest(socket);
      }
      co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), context);
    co_await stream.async_handshake(ssl::stream_base::client, redirect(error));
    if (error) {
      outcome = std::unexpected(failed("TLS handshake", error));
      co_return;
    }
    if (service.webSocket) {
      outcome = co_await question.WebSocket(stream);
    } else {
      outcome = co_await question.Rest(stream);
    }
  };
  asio::co_spawn(io, talk, [&outcome](const std::exception_ptr& thrown) {
    // Allocation failures and the like: nothing of Asio's own throws here.
    if (thrown) {
      outcome = model::Fail("the exchange failed");
    }
  });
  io.run_for(wait);
  if (outcome) {
    return *outcome;
  }
  if (quietEnd) {
    return {};
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  return model::Fail("no answer within " + std::to_string(seconds) + " s");
}

}  // namespace

std::string Described(const RunningService& service) {
  return service.name + " (pid " + std::to_string(service.pid) + ")";
}

std::string ListedReaders(const std::vector<model::Reader>& readers) {
  if (readers.empty()) {
    return "no reader";
  }
  std::string listed;
  for (const model::Reader& reader : readers) {
    listed += (listed.empty() ? "" : ", ") + log::Quote(reader.Name) +
              (reader.Name == "scanner" ? ""
               : reader.Card            ? " with a card"
                                        : " without a card");
  }
  return listed;
}

model::Result<unsigned> AskReadersStatus(const tcp::endpoint& endpoint, bool tls) {
  RunningService service;
  service.host = endpoint.address().to_string();
  service.port = endpoint.port();
  service.tls = tls;
  StatusQuestion question;
  if (auto asked = ask(service, question, std::chrono::seconds(1), false); !asked) {
    return std::unexpected(asked.error());
  }
  return question.status;
}

ServiceFront RealServiceFront() {
  return {
      .find =
          [](const model::config::Config& config, const Program& program) {
            return FindRunningService(config, program, RealPortProbe());
          },
      .readers = [](const RunningService& service) -> model::Result<std::vector<model::Reader>> {
        ReadersQuestion question;
        if (auto asked = ask(service, question, kAnswerWait, false); !asked) {
          return std::unexpected(asked.error());
        }
        return question.readers;
      },
      .scan = [](const RunningService& service,
                 std::chrono::seconds wait) -> model::Result<std::optional<model::Policy>> {
        ScanQuestion question(steady_clock::now() + wait);
        // Pushes come as they come: the end of the wait is the answer "none".
        // Polls answer each: a last one may take its time.
        const auto until = service.webSocket ? steady_clock::duration(wait) : wait + kAnswerWait;
        if (auto asked = ask(service, question, until, service.webSocket); !asked) {
          return std::unexpected(asked.error());
        }
        return question.scan;
      },
  };
}

}  // namespace tavro::check

// The real console host and web front over a handler scripted by the
// environment, built only for tests:
//   PROBE_READERS        "name=1;other=0": the readers and whether a card is in
//   PROBE_READERS_ERROR  GetReaders fails with this text
//   PROBE_POLICY         the eleven Policy fields in order, separated by '|'
//   PROBE_DATA_ERROR     GetData fails with this text
//   PROBE_POLICY_FILE    like PROBE_POLICY, read from this file at every call
//                        (no file: the empty record; "error: text": GetData fails)
//   PROBE_READERS_FILE   like PROBE_READERS, read from this file at every call
//   PROBE_DELAY_MS       every call takes this long
//   PROBE_MAX_FILES      the process may hold this many descriptors
// Each device call is reported on standard output ("GetData", "GetReaders").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <thread>

#include "api/change_feed.hpp"
#include "config/config.hpp"
#include "os/steady_time.hpp"
#include "owner/rule.hpp"
#include "starter/starter.hpp"
#include "webserver/webserver.hpp"
#include "websocket/websocket.hpp"

namespace {

using namespace tavro;

const char* Env(const char* name) {
  return std::getenv(name);
}

// The value of NAME, or the content of the file NAME_FILE names (re-read at
// every call, so a test can change it while the probe runs).
std::optional<std::string> Setting(const std::string& name) {
  if (const char* file = Env((name + "_FILE").c_str())) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      return std::nullopt;
    }
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
      content.pop_back();
    }
    return content;
  }
  if (const char* value = Env(name.c_str())) {
    return value;
  }
  return std::nullopt;
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  while (true) {
    const std::size_t at = text.find(separator);
    pieces.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return pieces;
    }
    text.remove_prefix(at + 1);
  }
}

void Report(const char* call) {
  std::printf("%s\n", call);
  std::fflush(stdout);
  if (const char* delay = Env("PROBE_DELAY_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  }
}

class ScriptedHandler final : public api::Handler, public api::ChangeFeed {
 public:
  void Destroy() override {}
  // The script's record changes between periodic passes unannounced.
  void Subscribe(std::function<void()>) override {}

  model::Result<model::Policy> GetData() override {
    Report("GetData");
    if (const char* error = Env("PROBE_DATA_ERROR")) {
      return model::Fail(error);
    }
    model::Policy p;
    if (const auto fields = Setting("PROBE_POLICY")) {
      if (fields->starts_with("error: ")) {
        return model::Fail(fields->substr(7));
      }
      const auto f = Split(*fields, '|');
      if (f.size() == 11) {
        p = {f[0], f[1], f[2], f[3], f[4], f[5], static_cast<std::uint8_t>(std::stoi(f[6])),
             f[7], f[8], f[9], f[10]};
      }
    }
    return p;
  }

  model::Result<std::vector<model::Reader>> GetReaders() override {
    Report("GetReaders");
    if (const char* error = Env("PROBE_READERS_ERROR")) {
      return model::Fail(error);
    }
    std::vector<model::Reader> readers;
    if (const auto list = Setting("PROBE_READERS"); list && !list->empty()) {
      for (const std::string& entry : Split(*list, ';')) {
        const std::size_t eq = entry.rfind('=');
        readers.push_back({entry.substr(0, eq), entry.substr(eq + 1) == "1"});
      }
    }
    return readers;
  }

  void Init(model::config::DeviceConfig) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (const char* files = Env("PROBE_MAX_FILES")) {
    const rlimit limit{static_cast<rlim_t>(std::atoi(files)),
                       static_cast<rlim_t>(std::atoi(files))};
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ScriptedHandler handler;
  const auto line = config::ReadCommandLine(config::ProcessArguments(argc, argv));
  if (!line) {
    std::fputs(line.error().message.c_str(), stderr);
    return 2;
  }
  starter::Start(handler, line->confFilePath,
                 [&handler](api::Handler& h, const model::config::ServerConfig& c,
                            const initializer::Serving& serving) -> model::StartResult {
                   webserver::Admission sessionOwner;
                   if (c.PerSession) {
                     auto rule = owner::SessionRule();
                     if (!rule) {
                       return std::unexpected(
                           model::StartFailure{model::StartCause::WebFront, rule.error().message});
                     }
                     sessionOwner = std::move(*rule);
                   }
                   auto* const server = new webserver::WebServer(
                       os::RealSteadyTime(), http::HttpDate, std::move(sessionOwner));
                   return std::unexpected(server->Serve(
                       h, c,
                       [&handler](api::Handler& served, const http::OriginRule& o) {
                         auto* const front = new websocket::Front(served, o, os::RealSteadyTime(),
                                                                  os::RealSteadyTime());
                         return websocket::Start(*front, handler);
                       },
                       serving));
                 });
  return 0;
}

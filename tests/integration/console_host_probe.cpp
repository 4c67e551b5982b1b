// A host built only for tests: the real start-up sequence and host around a
// handler that reports its calls on standard output and a web front whose
// behaviour the test picks. PROBE_HOST picks the host: "console" (default) or
// "service" (the service host, named "Probe service"). PROBE_WEB_FRONT:
//   return (default)  return at once
//   block             serve forever
//   throw             throw an exception
//   fail              return a failure to listen, as a failing web server does
//   log               write PROBE_LOG_ENTRIES entries of PROBE_LOG_BYTES bytes,
//                     print "logged" on standard output, then serve forever
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <signal.h>
#include <stdexcept>
#include <string>

#include "config/config.hpp"
#include "log/log.hpp"
#include "starter/starter.hpp"
#include "windows_service/service.hpp"

namespace {

using namespace tavro;

void Report(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class ProbeHandler final : public api::Handler {
 public:
  void Destroy() override { Report("Destroy"); }
  model::Result<model::Policy> GetData() override { return model::Policy{}; }
  model::Result<std::vector<model::Reader>> GetReaders() override {
    return std::vector<model::Reader>{};
  }
  void Init(model::config::DeviceConfig config) override {
    Report("Init(" + config.SerialPort + ")");
  }
};

std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

[[noreturn]] void ServeForever() {
  // Waits in sigsuspend() rather than pause() or a sleep: ThreadSanitizer
  // defers a signal that arrives outside a call it treats as blocking, and
  // then at times never delivers it; sigsuspend() is such a call. The
  // thread's mask stays as it is: the service host takes its signals in
  // sigwait on another thread.
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  while (true) {
    ::sigsuspend(&mask);
  }
}

model::StartResult WebFront(api::Handler&, const model::config::ServerConfig& server,
                            const initializer::Serving& serving) {
  const std::string mode = Env("PROBE_WEB_FRONT", "return");
  if (mode == "block") {
    serving();
    ServeForever();
  }
  if (mode == "throw") {
    throw std::runtime_error("probe web front failed");
  }
  if (mode == "fail") {
    return std::unexpected(model::StartFailure{
        model::StartCause::WebFront,
        "Web server run error: listen tcp :" + std::to_string(server.Port) + ": probe failure"});
  }
  if (mode == "log") {
    const int entries = std::stoi(Env("PROBE_LOG_ENTRIES", "1"));
    const std::size_t bytes = std::stoul(Env("PROBE_LOG_BYTES", "10"));
    for (int i = 0; i < entries; ++i) {
      log::Print("entry " + std::to_string(i) + " " + std::string(bytes, 'x'));
    }
    Report("logged");
    serving();
    ServeForever();
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  ProbeHandler handler;
  // As the programs begin.
  const auto line = tavro::config::ReadCommandLine(tavro::config::ProcessArguments(argc, argv));
  if (!line) {
    std::fputs(line.error().message.c_str(), stderr);
    return 2;
  }
  if (Env("PROBE_HOST", "console") == "service") {
    const auto started = tavro::windows_service::wrapper::HowStarted();
    if (!started) {
      std::fputs((started.error().message + "\n").c_str(), stderr);
      return 2;
    }
    const std::string name = "Probe service";
    tavro::windows_service::StartUp program(handler, line->confFilePath, WebFront);
    tavro::windows_service::Start({name, name, name}, program, *started,
                                  tavro::windows_service::wrapper::New);
  }
  tavro::starter::Start(handler, line->confFilePath, WebFront);
  return 0;
}

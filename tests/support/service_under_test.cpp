/*
 * Runs a program as a child process in a temporary folder and finds out whether it comes to accept
 * connections. Spawn writes conf.json and launches the process; Start calls it, then polls the
 * port until a connection succeeds, the process ends or the time is up. Both leave the process in
 * process_, which Stop, Release and Program then work on.
 */
#include "support/service_under_test.hpp"

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/http_client.hpp"
#include "support/poll.hpp"

namespace tavro::testing {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);

}  // namespace

ServiceUnderTest::ServiceUnderTest(std::string program) : program_(std::move(program)) {}

// Members are destroyed in reverse order of declaration, so process_ goes before dir_.
ServiceUnderTest::~ServiceUnderTest() = default;

void ServiceUnderTest::Spawn(const ServiceOptions& options) {
  Stop();
  const int port = options.port.value_or(FreePort());
  // conf.json gets the number unchanged, but port_ keeps only its low 16 bits: 70000 becomes 4464.
  port_ = static_cast<std::uint16_t>(port);
  // Each comma comes only with its fragment, so empty options still give valid JSON, such as
  // {"server": {"server_port": 8080}}.
  WriteFile(dir_ / "conf.json", R"({"server": {"server_port": )" + std::to_string(port) +
                                    (options.server.empty() ? "" : ", " + options.server) + "}" +
                                    (options.sections.empty() ? "" : ", " + options.sections) +
                                    "}");
  std::vector<std::string> argv = {options.program.empty() ? program_ : options.program};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  startedAt_ = std::chrono::steady_clock::now();
  process_ = std::make_unique<Process>(argv, dir_.path(), options.env);
}

model::Status ServiceUnderTest::Start(const ServiceOptions& options) {
  Spawn(options);
  const std::string name =
      std::filesystem::path(options.program.empty() ? program_ : options.program)
          .filename()
          .string();
  // A program that has ended will not listen: no need to wait the whole time.
  bool accepted = false;
  // Counted from the launch, so time already spent since then shortens the wait.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      kStartTimeout - (std::chrono::steady_clock::now() - startedAt_));
  PollUntil(
      [&] {
        accepted = HttpConnection::TryConnect(port_) != nullptr;
        return accepted || !process_->Running();
      },
      left, std::chrono::milliseconds(10));
  if (accepted) {
    return {};
  }
  if (!process_->Running()) {
    const Process::Exit exit = process_->Wait();
    return model::Fail(name + " ended (status " + std::to_string(exit.status) + ", signal " +
                       std::to_string(exit.signal) + ") before it accepted connections on port " +
                       std::to_string(port_) + "; its standard error:\n" + process_->Stderr());
  }
  return model::Fail(name + " did not accept connections on port " + std::to_string(port_) +
                     " within " + std::to_string(kStartTimeout.count()) +
                     " s; its standard error:\n" + process_->Stderr());
}

void ServiceUnderTest::Stop() {
  process_.reset();
}

std::unique_ptr<Process> ServiceUnderTest::Release() {
  // Leaves process_ null: Program throws until the next start, and Stop does nothing.
  return std::move(process_);
}

Process& ServiceUnderTest::Program() {
  if (!process_) {
    throw std::logic_error("no program runs: ServiceUnderTest::Start first");
  }
  return *process_;
}

}  // namespace tavro::testing

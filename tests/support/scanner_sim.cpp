#include "support/scanner_sim.hpp"

#include "support/poll.hpp"

namespace tavro::testing {
namespace {

using namespace std::chrono_literals;

// Whether `out` holds an answer after its first `from` bytes.
bool Answered(const std::string& out, std::size_t from) {
  return out.find("ok\n", from) != std::string::npos ||
         out.find("error:", from) != std::string::npos;
}

}  // namespace

ScannerSim::ScannerSim(const std::string& program, const std::filesystem::path& dir,
                       const std::string& link)
    : ScannerSim(std::vector<std::string>{program, "--link", link}, dir) {}

ScannerSim::ScannerSim(const std::vector<std::string>& command, const std::filesystem::path& cwd)
    : process_(command, cwd) {
  if (!process_.WaitForStdout("serial_port: /dev/pts/", 10s)) {
    ready_ = model::Fail("scanner_sim did not start: " + process_.Stderr());
  }
}

ScannerSim::~ScannerSim() {
  process_.CloseStdin();
  process_.Wait(5s);
}

model::Status ScannerSim::Command(const std::string& line) {
  // Every command is answered: "ok" or "error: ...".
  const std::size_t before = process_.Stdout().size();
  process_.WriteStdin(line + "\n");
  if (!process_.WaitForStdout([&](const std::string& out) { return Answered(out, before); }, 10s)) {
    return model::Fail("scanner_sim did not answer \"" + line + "\": " + process_.Stderr());
  }
  const std::string answer = process_.Stdout().substr(before);
  if (answer.find("error:") != std::string::npos) {
    return model::Fail("scanner_sim: " + line + ": " + answer);
  }
  return {};
}

model::Result<std::chrono::steady_clock::time_point> ScannerSim::ScanUntil(
    const std::string& command, const std::function<bool()>& served,
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto sent = std::chrono::steady_clock::now();
    if (auto done = Command(command); !done) {
      return std::unexpected(done.error());
    }
    // A burst ends after half a second of silence, and the reader pauses as
    // long after each: a scan taken shows within this, and a second send
    // never joins the first.
    if (PollUntil(served, 1500ms)) {
      return sent;
    }
  }
  return model::Fail("\"" + command + "\" was never served");
}

}  // namespace tavro::testing

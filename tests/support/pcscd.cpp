#include "support/pcscd.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "support/poll.hpp"

namespace tavro::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Where libpcsclite's package keeps reader drivers (pkg-config's usbdropdir
// of libpcsclite, taken when the build is configured); vpcd, a serial
// driver, is in its "serial" folder.
const std::filesystem::path kDriverDir = TAVRO_PCSC_DRIVER_DIR;
const std::filesystem::path kVpcdDriver = kDriverDir / "serial" / "libifdvpcd.so";

constexpr auto kStartTimeout = 10s;
constexpr int kStartAttempts = 3;

// Two neighbouring ports that nothing listens on: vpcd gives the second
// reader of a configuration entry the port after the first one's. Probed as
// vpcd binds them (every address, SO_REUSEADDR).
std::optional<std::array<std::uint16_t, 2>> FreePortPair() {
  asio::io_context io;
  for (int attempt = 0; attempt < 100; ++attempt) {
    asio::ip::tcp::acceptor first(io);
    asio::ip::tcp::acceptor second(io);
    boost::system::error_code ec;
    first.open(asio::ip::tcp::v4());
    first.set_option(asio::socket_base::reuse_address(true));
    first.bind({asio::ip::address_v4::any(), 0}, ec);
    const std::uint16_t port = ec ? 0 : first.local_endpoint().port();
    if (port == 0 || port == 65535) {
      continue;
    }
    second.open(asio::ip::tcp::v4());
    second.set_option(asio::socket_base::reuse_address(true));
    second.bind({asio::ip::address_v4::any(), static_cast<std::uint16_t>(port + 1)}, ec);
    if (!ec) {
      return std::array<std::uint16_t, 2>{port, static_cast<std::uint16_t>(port + 1)};
    }
  }
  return std::nullopt;
}

bool Accepts(const std::filesystem::path& socket) {
  asio::io_context io;
  asio::local::stream_protocol::socket client(io);
  boost::system::error_code ec;
  client.connect(asio::local::stream_protocol::endpoint(socket.string()), ec);
  return !ec;
}

std::string Hex(std::uint16_t port) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", port);
  return text;
}

}  // namespace

std::string PrivatePcscd::Unavailable() {
  if (::geteuid() != 0) {
    return "a private pcscd needs root: it runs in a mount namespace of its own";
  }
  return {};
}

PrivatePcscd::PrivatePcscd() : run_(dir_ / "run") {
  std::filesystem::create_directories(run_);
  std::filesystem::create_directories(dir_ / "conf");
}

PrivatePcscd::~PrivatePcscd() {
  Stop();
}

std::string PrivatePcscd::ReaderName(int reader) {
  return reader == 0 ? "Virtual PCD 00 00" : "Virtual PCD 00 01";
}

std::map<std::string, std::string> PrivatePcscd::Environment() const {
  return {{"PCSCLITE_CSOCK_NAME", Socket().string()}};
}

std::string PrivatePcscd::Log() const {
  return earlierLog_ + (pcscd_ ? pcscd_->Stdout() + pcscd_->Stderr() : "");
}

model::Status PrivatePcscd::Start() {
  if (pcscd_) {
    return model::Fail("pcscd runs already");
  }
  if (ports_[0] != 0) {
    return StartOnce();
  }
  // Another program may take a port between the probe and pcscd's bind:
  // then vpcd cannot listen, and new ports are tried.
  model::Status started;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    const auto ports = FreePortPair();
    if (!ports) {
      return model::Fail("no two neighbouring free TCP ports");
    }
    ports_ = *ports;
    if (started = StartOnce(); started) {
      return started;
    }
  }
  return started;
}

model::Status PrivatePcscd::StartOnce() {
  const std::string pcscd = FindProgram("pcscd");
  const std::string unshare = FindProgram("unshare");
  const std::string setpriv = FindProgram("setpriv");
  if (pcscd.empty() || unshare.empty() || setpriv.empty()) {
    return model::Fail(
        "pcscd, unshare or setpriv is not on PATH (Debian packages pcscd, util-linux)");
  }
  if (!std::filesystem::exists(kVpcdDriver)) {
    return model::Fail("no vpcd driver at " + kVpcdDriver.string() +
                       " (Debian package vsmartcard-vpcd)");
  }
  // One entry makes both readers: vpcd serves two slots, on the entry's port
  // and the next one.
  const std::filesystem::path driver = dir_ / "libifdvpcd.so";
  WriteFile(driver, "");
  WriteFile(dir_ / "conf" / "vpcd",
            "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:" + Hex(ports_[0]) + "\nLIBPATH " +
                driver.string() + "\nCHANNELID " + Hex(ports_[0]) + "\n");
  // What a pcscd killed outright leaves behind.
  std::error_code ec;
  std::filesystem::remove(Socket(), ec);
  std::filesystem::remove(run_ / "pcscd.pid", ec);

  // In its own mount namespace: our folder over /run/pcscd (made first if
  // the machine has none yet, as pcscd itself would make it); the vpcd driver
  // bound to a file of ours and the driver folder hidden behind an empty
  // one, so that pcscd's hot-plug search finds no USB reader of the machine.
  // The parent-death signal ends pcscd with the test process, however that
  // ends (it fires when the thread that started it ends).
  const std::string script =
      "set -e; mkdir -p /run/pcscd; mount --bind \"$0\" /run/pcscd; "
      "mount --bind \"$1\" \"$2\"; mount -t tmpfs -o size=4k,mode=755 none \"$3\"; "
      "exec \"$4\" --foreground --info -c \"$5\"";
  pcscd_ = std::make_unique<Process>(
      std::vector<std::string>{setpriv, "--pdeathsig", "KILL", unshare, "--mount", "sh", "-c",
                               script, run_.string(), kVpcdDriver.string(), driver.string(),
                               kDriverDir.string(), pcscd, (dir_ / "conf").string()},
      dir_.path());

  // pcscd logs to standard output; readers are set up before "ready".
  const bool ready = pcscd_->WaitForStdout("daemon ready.", kStartTimeout);
  const std::string log = pcscd_->Stdout();
  if (!ready || log.find("Failed") != std::string::npos ||
      log.find("Could not") != std::string::npos) {
    Stop();
    return model::Fail("pcscd did not start with readers on ports " + std::to_string(ports_[0]) +
                       " and " + std::to_string(ports_[1]) + ":\n" + Log());
  }
  bool accepts = false;
  PollUntil(
      [&] {
        accepts = Accepts(Socket());
        return accepts || !pcscd_->Running();
      },
      kStartTimeout, 5ms);
  if (!accepts) {
    Stop();
    return model::Fail("pcscd's socket " + Socket().string() + " does not answer:\n" + Log());
  }
  return {};
}

void PrivatePcscd::Stop() {
  End(SIGTERM);
}

void PrivatePcscd::Kill() {
  End(SIGKILL);
}

void PrivatePcscd::End(int signal) {
  if (!pcscd_) {
    return;
  }
  pcscd_->Signal(signal);
  pcscd_->Wait(5s);  // then killed
  earlierLog_ = Log();
  pcscd_.reset();
}

VirtualCardTool::VirtualCardTool(const std::string& program, const PrivatePcscd& pcscd)
    : VirtualCardTool(program, {pcscd.Port(0), pcscd.Port(1)}) {}

VirtualCardTool::VirtualCardTool(const std::string& program, std::array<std::uint16_t, 2> ports)
    : VirtualCardTool(std::vector<std::string>{program, "--port0", std::to_string(ports[0]),
                                               "--port1", std::to_string(ports[1])}) {}

VirtualCardTool::VirtualCardTool(const std::vector<std::string>& command)
    : process_(command, std::filesystem::current_path()) {}

VirtualCardTool::~VirtualCardTool() {
  process_.WriteStdin("quit\n");
  process_.CloseStdin();
  process_.Wait(5s);
}

model::Status VirtualCardTool::Command(const std::string& line) {
  const auto lines = [](const std::string& out) { return std::ranges::count(out, '\n'); };
  const auto before = lines(process_.Stdout());
  process_.WriteStdin(line + "\n");
  // An insert waits for the reader to power the card on, up to 10 s.
  if (!process_.WaitForStdout([&](const std::string& out) { return lines(out) > before; }, 20s)) {
    return model::Fail("virtual_card did not answer \"" + line + "\"; " +
                       (process_.Running() ? "it runs" : "it has ended") + ", standard error:\n" +
                       process_.Stderr());
  }
  std::string out = process_.Stdout();
  std::size_t start = 0;
  for (auto n = before; n > 0; --n) {
    start = out.find('\n', start) + 1;
  }
  const std::string answer = out.substr(start, out.find('\n', start) - start);
  if (answer == "ok") {
    return {};
  }
  return model::Fail(answer.starts_with("error: ") ? answer.substr(7) : answer);
}

model::Status VirtualCardTool::Insert(int reader, const std::string& card,
                                      const std::string& options) {
  return Command("insert " + std::to_string(reader) + " " + card +
                 (options.empty() ? "" : " " + options));
}

model::Status VirtualCardTool::Remove(int reader) {
  return Command("remove " + std::to_string(reader));
}

}  // namespace tavro::testing

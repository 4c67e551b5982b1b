// Measures the service against its budgets: start-up, idle memory and
// wake-ups, memory per idle connection and per subscribed WebSocket page, the
// time a change takes to reach a thousand pages, REST latency and
// throughput (beside nginx serving the same bytes, when nginx is installed),
// a card read through the service beside the same card read with bare
// PC/SC calls (through a private pcscd and the virtual card; needs root),
// and mix_console's start-up and idle memory with a card and a scanner.
//
//   service_bench [--quick] [startup|idle|pages|rest|card|mix]...   (all by default)
//
// Prints one line per figure with its budget; exits with 1 when a figure is
// over its budget. Run it on an otherwise idle machine (bench/run.sh builds
// and runs it).
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/http_client.hpp"
#include "support/pcsc_client.hpp"
#include "support/pcscd.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavro::testing::Process;

bool g_overBudget = false;

// A scanned policy, field by field as the probe takes it.
constexpr const char* kPolicy =
    "BARCODE_SCANNER|card|ИВАН|ИВАНОВ|ИВАНОВИЧ|02.01.1980|1|OMS20|1234567890123456||";

void Report(const std::string& figure, double value, const std::string& unit, double budget,
            bool lowerIsBetter = true) {
  const bool ok = lowerIsBetter ? value <= budget : value >= budget;
  if (!ok) {
    g_overBudget = true;
  }
  std::printf("%-46s %12.3f %-8s budget %s %10.3f  %s\n", figure.c_str(), value, unit.c_str(),
              lowerIsBetter ? "<=" : ">=", budget, ok ? "ok" : "OVER");
  std::fflush(stdout);
}

void Info(const std::string& figure, double value, const std::string& unit) {
  std::printf("%-46s %12.3f %s\n", figure.c_str(), value, unit.c_str());
  std::fflush(stdout);
}

// ---- the process under measurement -------------------------------------

long ReadStatusField(const fs::path& status, const std::string& field) {
  std::ifstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// Resident memory in KiB.
long RssKiB(int pid) {
  return ReadStatusField(fs::path("/proc") / std::to_string(pid) / "status", "VmRSS");
}

// Context switches of every thread of the process: each is a wake-up.
long ContextSwitches(int pid) {
  long total = 0;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
    const fs::path status = task.path() / "status";
    total += std::max(0L, ReadStatusField(status, "voluntary_ctxt_switches"));
    total += std::max(0L, ReadStatusField(status, "nonvoluntary_ctxt_switches"));
  }
  return total;
}

struct Service {
  std::unique_ptr<Process> process;
  std::uint16_t port = 0;
};

// conf.json in `dir`: the port, further "server" members (`server` starts
// with a comma when not empty) and the serial port.
void WriteConfig(const fs::path& dir, std::uint16_t port, const std::string& server,
                 const std::string& device) {
  std::ofstream(dir / "conf.json") << R"({"server":{"server_port":)" << port << server
                                   << R"(},"device":{"serial_port":")" << device << R"("}})";
}

Service StartService(const std::vector<std::string>& argv, const fs::path& dir,
                     const std::string& server, const std::string& device,
                     const std::map<std::string, std::string>& env = {}) {
  Service service;
  service.port = tavro::testing::FreePort();
  WriteConfig(dir, service.port, server, device);
  service.process = std::make_unique<Process>(argv, dir, env);
  if (!tavro::testing::WaitForPort(service.port, 10s)) {
    std::fprintf(stderr, "%s did not start:\n%s\n", argv[0].c_str(),
                 service.process->Stderr().c_str());
    std::exit(2);
  }
  return service;
}

// ---- a plain blocking HTTP client over POSIX sockets ------------------------

int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one response with a Content-Length body; `pending` keeps what was
// read past it. Returns the whole response, or nothing when the connection ended.
std::optional<std::string> ReadResponse(int fd, std::string& pending) {
  char buffer[16384];
  std::size_t headEnd;
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return std::nullopt;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  const auto at = pending.find("Content-Length: ");
  if (at != std::string::npos && at < headEnd) {
    length = std::stoul(pending.substr(at + 16));
  }
  const std::size_t total = headEnd + 4 + length;
  while (pending.size() < total) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return std::nullopt;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  std::string response = pending.substr(0, total);
  pending.erase(0, total);
  return response;
}

std::string Request(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// ---- start-up -------------------------------------------------------------

// Starts the service with posix_spawn, which costs far less than a fork of
// this process, so the figure is the service's own.
pid_t Spawn(const std::string& program, const fs::path& dir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// `program` started `runs` times, each time until it answers "/readers".
void MeasureStartup(const fs::path& dir, int runs,
                    const std::string& program = TAVRO_SCANNER_CONSOLE_PATH,
                    const std::string& device = "absent") {
  const std::string name = fs::path(program).filename().string();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const std::uint16_t port = tavro::testing::FreePort();
    WriteConfig(dir, port, "", device);
    const auto start = Clock::now();
    const pid_t pid = Spawn(program, dir);
    std::optional<double> took;
    while (pid > 0 && Clock::now() - start < 5s && !took) {
      const int fd = Connect(port);
      if (fd < 0) {
        std::this_thread::sleep_for(50us);
        continue;
      }
      std::string pending;
      if (SendAll(fd, Request("/readers")) && ReadResponse(fd, pending)) {
        took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      }
      ::close(fd);
    }
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (!took) {
      std::fprintf(stderr, "%s did not answer within 5 s\n", name.c_str());
      std::exit(2);
    }
    times.push_back(*took);
  }
  std::sort(times.begin(), times.end());
  Report("start-up to first answer, median, " + name, times[times.size() / 2], "ms", 10);
  Info("start-up to first answer, slowest, " + name, times.back(), "ms");
}

// ---- idle figures -----------------------------------------------------------

void MeasureIdle(const fs::path& dir, std::chrono::seconds watch, int connections) {
  Process scanner({TAVRO_SCANNER_SIM_PATH, "--link", "scanner.tty"}, dir);
  if (!scanner.WaitForStdout("\n", 5s)) {
    std::fprintf(stderr, "the scanner simulator did not start\n");
    std::exit(2);
  }
  Service service = StartService({TAVRO_SCANNER_CONSOLE_PATH}, dir, "", "scanner.tty");
  std::this_thread::sleep_for(2s);
  const int pid = service.process->Pid();
  const long idle = RssKiB(pid);
  Report("idle resident memory, scanner_console", static_cast<double>(idle) / 1024, "MiB", 4);

  const long switchesBefore = ContextSwitches(pid);
  std::this_thread::sleep_for(watch);
  const long switches = ContextSwitches(pid) - switchesBefore;
  Report("idle wake-ups", static_cast<double>(switches) / static_cast<double>(watch.count()),
         "per s", 5);

  // A few connections first, so that code and buffers used once for all
  // are in memory before the baseline; then the connections that stay.
  for (int i = 0; i < 5; ++i) {
    const int fd = Connect(service.port);
    std::string pending;
    SendAll(fd, Request("/readers"));
    ReadResponse(fd, pending);
    ::close(fd);
  }
  std::this_thread::sleep_for(500ms);
  const long served = RssKiB(pid);
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) {
    const int fd = Connect(service.port);
    std::string pending;
    if (fd < 0 || !SendAll(fd, Request("/readers")) || !ReadResponse(fd, pending)) {
      std::fprintf(stderr, "connection %d failed\n", i);
      std::exit(2);
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  const long withConnections = RssKiB(pid);
  Report("memory per idle keep-alive connection",
         static_cast<double>(withConnections - served) / connections, "KiB", 16);
  for (const int fd : fds) {
    ::close(fd);
  }
}

// ---- WebSocket pages ---------------------------------------------------------

// A page reduced to what the measurement needs: the handshake, one masked
// "readers" message, then only the time its next bytes arrive.
int OpenPage(std::uint16_t port) {
  const int fd = Connect(port);
  if (fd < 0) {
    return -1;
  }
  const std::string handshake =
      "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::string pending;
  if (!SendAll(fd, handshake) || !ReadResponse(fd, pending) || !pending.empty()) {
    ::close(fd);
    return -1;
  }
  const std::string payload = R"({"type":"readers"})";
  std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | payload.size())};
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  }
  if (!SendAll(fd, frame)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until every page has received bytes, reads them away, and returns
// when each page got its first bytes.
std::vector<Clock::time_point> AwaitBytes(const std::vector<int>& fds,
                                          std::chrono::milliseconds timeout) {
  std::vector<Clock::time_point> arrived(fds.size());
  std::vector<pollfd> waiting;
  for (const int fd : fds) {
    waiting.push_back({fd, POLLIN, 0});
  }
  std::vector<std::size_t> index(fds.size());
  for (std::size_t i = 0; i < fds.size(); ++i) {
    index[i] = i;
  }
  const auto deadline = Clock::now() + timeout;
  while (!waiting.empty() && Clock::now() < deadline) {
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) {
      continue;
    }
    const auto now = Clock::now();
    for (std::size_t i = 0; i < waiting.size();) {
      if (waiting[i].revents == 0) {
        ++i;
        continue;
      }
      arrived[index[i]] = now;
      char buffer[4096];
      while (::recv(waiting[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      }
      waiting[i] = waiting.back();
      waiting.pop_back();
      index[i] = index.back();
      index.pop_back();
    }
  }
  if (!waiting.empty()) {
    std::fprintf(stderr, "%zu pages got nothing\n", waiting.size());
    std::exit(2);
  }
  return arrived;
}

void MeasurePages(const fs::path& dir, int pages) {
  const fs::path policy = dir / "policy.txt";
  Service service =
      StartService({TAVRO_WEB_PROBE_PATH}, dir, R"(,"use_ws":true)", "",
                   {{"PROBE_READERS", "Scanner=1"}, {"PROBE_POLICY_FILE", policy.string()}});
  const int pid = service.process->Pid();
  std::this_thread::sleep_for(1s);
  const long idle = RssKiB(pid);

  std::vector<int> fds;
  for (int i = 0; i < pages; ++i) {
    const int fd = OpenPage(service.port);
    if (fd < 0) {
      std::fprintf(stderr, "page %d could not subscribe\n", i);
      std::exit(2);
    }
    fds.push_back(fd);
  }
  AwaitBytes(fds, 15s);  // the readers message
  std::this_thread::sleep_for(1s);
  Report("memory per subscribed WebSocket page", static_cast<double>(RssKiB(pid) - idle) / pages,
         "KiB", 12);

  std::ofstream(policy) << kPolicy;
  const auto arrived = AwaitBytes(fds, 15s);
  const auto [first, last] = std::minmax_element(arrived.begin(), arrived.end());
  Report("a change reaching " + std::to_string(pages) + " pages",
         std::chrono::duration<double, std::milli>(*last - *first).count(), "ms", 20);
  for (const int fd : fds) {
    ::close(fd);
  }
}

// ---- REST load -----------------------------------------------------------

// Requests answered per second by `connections` clients that each send the
// next request as soon as the last answer is in.
double Throughput(std::uint16_t port, const std::string& path, int connections,
                  std::chrono::seconds duration) {
  std::vector<long> done(static_cast<std::size_t>(connections));
  std::vector<std::thread> clients;
  const auto end = Clock::now() + duration;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&, c] {
      int fd = Connect(port);
      std::string pending;
      const std::string request = Request(path);
      while (fd >= 0 && Clock::now() < end) {
        if (!SendAll(fd, request) || !ReadResponse(fd, pending)) {
          // The server may end a connection after so many requests.
          ::close(fd);
          fd = Connect(port);
          pending.clear();
          continue;
        }
        ++done[static_cast<std::size_t>(c)];
      }
      ::close(fd);
    });
  }
  for (auto& client : clients) {
    client.join();
  }
  long total = 0;
  for (const long d : done) {
    total += d;
  }
  return static_cast<double>(total) / static_cast<double>(duration.count());
}

// Latencies in ms of requests sent at a fixed rate: `fromSend` from the
// moment each request went out (what the service takes), `fromDue` from the
// moment it was due, so that a slow answer also counts against those queued
// behind it, and so does the load generator's own late waking.
struct LatencySample {
  std::vector<double> fromSend;
  std::vector<double> fromDue;
};

LatencySample Latencies(std::uint16_t port, const std::string& path, int rate, int connections,
                        std::chrono::seconds duration) {
  std::vector<LatencySample> perClient(static_cast<std::size_t>(connections));
  std::vector<std::thread> clients;
  const auto start = Clock::now() + 100ms;
  const auto period = std::chrono::nanoseconds(1'000'000'000LL * connections / rate);
  const long count = static_cast<long>(duration.count()) * rate / connections;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&, c] {
      const int fd = Connect(port);
      std::string pending;
      const std::string request = Request(path);
      auto& out = perClient[static_cast<std::size_t>(c)];
      for (long i = 0; fd >= 0 && i < count; ++i) {
        const auto due = start + period * i + period * c / connections;
        std::this_thread::sleep_until(due);
        const auto sent = Clock::now();
        if (!SendAll(fd, request) || !ReadResponse(fd, pending)) {
          break;
        }
        const auto answered = Clock::now();
        out.fromSend.push_back(std::chrono::duration<double, std::milli>(answered - sent).count());
        out.fromDue.push_back(std::chrono::duration<double, std::milli>(answered - due).count());
      }
      ::close(fd);
    });
  }
  for (auto& client : clients) {
    client.join();
  }
  LatencySample all;
  for (const auto& c : perClient) {
    all.fromSend.insert(all.fromSend.end(), c.fromSend.begin(), c.fromSend.end());
    all.fromDue.insert(all.fromDue.end(), c.fromDue.begin(), c.fromDue.end());
  }
  std::sort(all.fromSend.begin(), all.fromSend.end());
  std::sort(all.fromDue.begin(), all.fromDue.end());
  return all;
}

double Percentile(const std::vector<double>& sorted, int percent) {
  return sorted[sorted.size() * static_cast<std::size_t>(percent) / 100];
}

std::string FindNginx() {
  if (const char* given = std::getenv("TAVRO_BENCH_NGINX"); given != nullptr && *given != 0) {
    return given;
  }
  std::string found = tavro::testing::FindProgram("nginx");
  if (found.empty() && fs::exists("/usr/sbin/nginx")) {
    found = "/usr/sbin/nginx";
  }
  return found;
}

// nginx on one worker, answering `path` with the body and headers our
// service sends there.
std::unique_ptr<Process> StartNginx(const std::string& nginx, const fs::path& dir,
                                    std::uint16_t port, const std::string& path,
                                    const std::string& body) {
  fs::create_directories(dir / "logs");
  std::ofstream out(dir / "nginx.conf");
  out << "daemon off; master_process off; worker_processes 1; error_log stderr;\n"
      << "pid " << (dir / "nginx.pid").string() << ";\n"
      << "events { worker_connections 1024; }\n"
      << "http { access_log off;\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    out << kind << "_temp_path " << (dir / kind).string() << ";\n";
  }
  out << "keepalive_requests 100000000; server { listen 127.0.0.1:" << port << ";\n"
      << "location = " << path << " { default_type application/json;\n"
      << "add_header Access-Control-Allow-Origin *; return 200 '" << body << "'; } } }\n";
  out.close();
  auto process =
      std::make_unique<Process>(std::vector<std::string>{nginx, "-p", dir.string(), "-e", "stderr",
                                                         "-c", (dir / "nginx.conf").string()},
                                dir);
  if (!tavro::testing::WaitForPort(port, 10s)) {
    std::fprintf(stderr, "nginx did not start:\n%s\n", process->Stderr().c_str());
    return nullptr;
  }
  return process;
}

void MeasureRest(const fs::path& dir, std::chrono::seconds duration) {
  Service service = StartService({TAVRO_WEB_PROBE_PATH}, dir, "", "",
                                 {{"PROBE_READERS", "Scanner=1"}, {"PROBE_POLICY", kPolicy}});
  const std::string path = "/data";
  Latencies(service.port, path, 2000, 4, 1s);  // warm-up: threads, buffers, caches
  const auto latencies = Latencies(service.port, path, 2000, 4, duration);
  if (latencies.fromSend.empty()) {
    std::fprintf(stderr, "no request was answered\n");
    std::exit(2);
  }
  Info("REST latency at 2,000 requests/s, median", Percentile(latencies.fromSend, 50), "ms");
  Report("REST latency at 2,000 requests/s, p99", Percentile(latencies.fromSend, 99), "ms", 0.5);
  Info("  p99 counted from when each was due", Percentile(latencies.fromDue, 99), "ms");
  const double ours = Throughput(service.port, path, 8, duration);
  Info("REST throughput, 8 keep-alive clients", ours, "req/s");

  const int fd = Connect(service.port);
  std::string pending;
  SendAll(fd, Request(path));
  const std::string response = ReadResponse(fd, pending).value_or("");
  ::close(fd);
  const auto headEnd = response.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    std::fprintf(stderr, "no answer from %s\n", path.c_str());
    std::exit(2);
  }
  const std::string body = response.substr(headEnd + 4);
  service.process.reset();

  const std::string nginx = FindNginx();
  if (nginx.empty()) {
    std::printf("nginx not found: no comparison (bench/run.sh fetches it)\n");
    return;
  }
  const std::uint16_t port = tavro::testing::FreePort();
  const auto server = StartNginx(nginx, dir / "nginx", port, path, body);
  if (!server) {
    return;
  }
  const double theirs = Throughput(port, path, 8, duration);
  Info("nginx throughput, same bytes, 8 clients", theirs, "req/s");
  Report("REST throughput relative to nginx", ours / theirs, "x", 1.0, false);
}

// ---- card reads -------------------------------------------------------------

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The MHI card's read with bare PC/SC calls: connect, the five commands of
// its sequence, disconnect (left as it is), as the service does them.
bool ReadMhiCardBare(const tavro::testing::PcscContext& context, const std::string& reader) {
  auto card = context.Connect(reader);
  if (!card) {
    return false;
  }
  static const std::vector<std::vector<std::uint8_t>> kCommands = {
      {0x00, 0xA4, 0x04, 0x0C, 0x09, 0x66, 0x6F, 0x6D, 0x73, 0x5F, 0x72, 0x6F, 0x6F, 0x74},
      {0x00, 0xA4, 0x04, 0x0C, 0x07, 0x46, 0x4F, 0x4D, 0x53, 0x5F, 0x49, 0x44},
      {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x02, 0x01},
  };
  for (const auto& command : kCommands) {
    if (!card->Transmit(command)) {
      return false;
    }
  }
  const auto head = card->Transmit(std::vector<std::uint8_t>{0x00, 0xB0, 0x00, 0x00, 0x03});
  if (!head || head->size() < 3) {
    return false;
  }
  const auto whole = card->Transmit(
      std::vector<std::uint8_t>{0x00, 0xB0, 0x00, 0x00, static_cast<std::uint8_t>((*head)[2] + 3)});
  return whole && whole->size() > 2;
}

// A pcscd of the benchmark's own with the virtual MHI card in its first
// reader; nothing when this process may not run one (it needs root).
struct CardBed {
  tavro::testing::PrivatePcscd pcscd;
  std::unique_ptr<tavro::testing::VirtualCardTool> cards;
};

std::unique_ptr<CardBed> StartCardBed(const std::string& figures) {
  using tavro::testing::PrivatePcscd;
  if (const std::string why = PrivatePcscd::Unavailable(); !why.empty()) {
    std::printf("%s: skipped (%s)\n", figures.c_str(), why.c_str());
    return nullptr;
  }
  auto bed = std::make_unique<CardBed>();
  if (auto started = bed->pcscd.Start(); !started) {
    std::fprintf(stderr, "pcscd did not start: %s\n%s\n", started.error().message.c_str(),
                 bed->pcscd.Log().c_str());
    std::exit(2);
  }
  bed->cards =
      std::make_unique<tavro::testing::VirtualCardTool>(TAVRO_VIRTUAL_CARD_PATH, bed->pcscd);
  if (auto inserted =
          bed->cards->Insert(0, (fs::path(TAVRO_CARD_DIR) / "mhi_semyonov.card").string());
      !inserted) {
    std::fprintf(stderr, "the virtual card did not go in: %s\n", inserted.error().message.c_str());
    std::exit(2);
  }
  return bed;
}

void MeasureCard(const fs::path& dir, int reads) {
  using tavro::testing::PrivatePcscd;
  const auto bed = StartCardBed("card reads");
  if (!bed) {
    return;
  }
  const PrivatePcscd& pcscd = bed->pcscd;
  Service service =
      StartService({TAVRO_CARD_READER_CONSOLE_PATH}, dir, "", "", pcscd.Environment());
  const int fd = Connect(service.port);
  std::string pending;
  const auto readThroughService = [&] {
    const auto response = SendAll(fd, Request("/data")) ? ReadResponse(fd, pending) : std::nullopt;
    return response && response->starts_with("HTTP/1.1 200 ");
  };
  tavro::testing::UsePcscd(pcscd);
  auto context = tavro::testing::PcscContext::Establish();
  if (!context) {
    std::fprintf(stderr, "no PC/SC context: %s\n", context.error().message.c_str());
    std::exit(2);
  }
  const std::string reader = PrivatePcscd::ReaderName(0);

  // The service lists the readers before each read, to find the first one;
  // the bare read does the same calls, and once more without the listing.
  // The three take turns, so that all see the same machine.
  std::vector<double> throughService;
  std::vector<double> bare;
  std::vector<double> bareUnlisted;
  const auto timed = [](const auto& read, std::vector<double>& times, bool keep) {
    const auto start = Clock::now();
    const bool ok = read();
    if (keep) {
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return ok;
  };
  for (int i = -10; i < reads; ++i) {  // the first ten warm up
    const bool served = timed(readThroughService, throughService, i >= 0);
    const bool read = timed([&] { return context->Readers() && ReadMhiCardBare(*context, reader); },
                            bare, i >= 0);
    const bool readUnlisted =
        timed([&] { return ReadMhiCardBare(*context, reader); }, bareUnlisted, i >= 0);
    if (!served || !read || !readUnlisted) {
      std::fprintf(stderr, "a card read failed:\n%s\n", service.process->Stderr().c_str());
      std::exit(2);
    }
  }
  ::close(fd);
  const double ours = Median(throughService);
  const double theirs = Median(bare);
  Info("card read through the service (/data), median", ours, "ms");
  Info("bare PC/SC: list, connect, APDUs, disconnect", theirs, "ms");
  Info("bare PC/SC: connect, APDUs, disconnect", Median(bareUnlisted), "ms");
  Report("card read relative to the same bare calls", ours / theirs, "x", 1.1);

  std::this_thread::sleep_for(2s);
  Report("idle resident memory, card_reader_console",
         static_cast<double>(RssKiB(service.process->Pid())) / 1024, "MiB", 5);
}

// mix_console with everything it serves: pcscd with a card in a reader, and
// a scanner on its port.
void MeasureMix(const fs::path& dir, int runs) {
  const auto bed = StartCardBed("mix_console");
  if (!bed) {
    return;
  }
  const tavro::testing::PrivatePcscd& pcscd = bed->pcscd;
  Process scanner({TAVRO_SCANNER_SIM_PATH, "--link", "scanner.tty"}, dir);
  if (!scanner.WaitForStdout("\n", 5s)) {
    std::fprintf(stderr, "the scanner simulator did not start\n");
    std::exit(2);
  }
  // Spawned programs take the environment of this process.
  ::setenv("PCSCLITE_CSOCK_NAME", pcscd.Socket().c_str(), 1);
  MeasureStartup(dir, runs, TAVRO_MIX_CONSOLE_PATH, "scanner.tty");

  Service service =
      StartService({TAVRO_MIX_CONSOLE_PATH}, dir, "", "scanner.tty", pcscd.Environment());
  const int fd = Connect(service.port);
  std::string pending;
  for (const char* path : {"/readers", "/data"}) {
    if (!SendAll(fd, Request(path)) || !ReadResponse(fd, pending)) {
      std::fprintf(stderr, "mix_console did not answer %s\n", path);
      std::exit(2);
    }
  }
  ::close(fd);
  std::this_thread::sleep_for(2s);
  Report("idle resident memory, mix_console",
         static_cast<double>(RssKiB(service.process->Pid())) / 1024, "MiB", 6);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "startup" || arg == "idle" || arg == "pages" || arg == "rest" ||
               arg == "card" || arg == "mix") {
      only.push_back(arg);
    } else {
      std::fprintf(stderr,
                   "usage: service_bench [--quick] [startup|idle|pages|rest|card|mix]...\n");
      return 2;
    }
  }
  const auto wanted = [&](const std::string& part) {
    return only.empty() || std::find(only.begin(), only.end(), part) != only.end();
  };
  // A thousand pages need two thousand descriptors between us and the service.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  tavro::testing::TempDir dir;
  for (const char* part : {"startup", "idle", "pages", "rest", "card", "mix"}) {
    fs::create_directories(dir.path() / part);
  }
  if (wanted("startup")) {
    MeasureStartup(dir.path() / "startup", quick ? 5 : 20);
  }
  if (wanted("idle")) {
    MeasureIdle(dir.path() / "idle", quick ? 3s : 10s, 200);
  }
  if (wanted("rest")) {
    MeasureRest(dir.path() / "rest", quick ? 2s : 5s);
  }
  if (wanted("pages")) {
    MeasurePages(dir.path() / "pages", 1000);
  }
  if (wanted("card")) {
    MeasureCard(dir.path() / "card", quick ? 50 : 300);
  }
  if (wanted("mix")) {
    MeasureMix(dir.path() / "mix", quick ? 5 : 20);
  }
  return g_overBudget ? 1 : 0;
}

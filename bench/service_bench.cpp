// Measures the service against its budgets: start-up, idle memory and
// wake-ups, memory per idle connection and per subscribed WebSocket page, the
// time a change takes to reach a thousand pages, REST latency and
// throughput (beside nginx serving the same bytes, when nginx is installed),
// the heap allocations a keep-alive request costs,
// a card read through the service beside the same card read with bare
// PC/SC calls (through a private pcscd and the virtual card; needs root),
// mix_console's start-up and idle memory with a card and a scanner, and how
// long its -check takes.
//
//   service_bench [--quick] [startup|idle|pages|rest|allocations|card|mix|check]...   (all by
//   default)
//
// Prints one line per figure with its budget; exits with 1 when a figure is
// over its budget. Run it on an otherwise idle machine (bench/run.sh builds
// and runs it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "allocation_count.hpp"
#include "figures.hpp"
#include "http/origin.hpp"
#include "owner/rule.hpp"
#include "support/http_client.hpp"
#include "support/pcsc_client.hpp"
#include "support/pcscd.hpp"
#include "support/process.hpp"
#include "support/service_under_test.hpp"
#include "support/test_stream.hpp"
#include "support/ws_client.hpp"
#include "webserver/app.hpp"
#include "webserver/session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavro::testing::HttpConnection;
using tavro::testing::Process;
using tavro::testing::ServiceOptions;
using tavro::testing::ServiceUnderTest;
using tavro::testing::WsPage;
using namespace tavro::bench;

// A scanned policy, field by field as the probe takes it.
constexpr const char* kPolicy =
    "BARCODE_SCANNER|card|ИВАН|ИВАНОВ|ИВАНОВИЧ|02.01.1980|1|OMS20|1234567890123456||";

std::string Request(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// One request and its answer; empty when the connection has ended.
std::string Ask(HttpConnection& connection, const std::string& request) {
  try {
    connection.Send(request);
    return connection.ReadResponse();
  } catch (const std::exception&) {
    return {};
  }
}

// ---- start-up -------------------------------------------------------------

// The program of `service` (`name`) started `runs` times, each time until it
// answers "/readers". The wait polls far more often than the fixture's own.
void MeasureStartup(ServiceUnderTest& service, const std::string& name, int runs,
                    const ServiceOptions& options) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    service.Spawn(options);
    const auto start = service.StartedAt();
    std::optional<double> took;
    while (Clock::now() - start < 5s && !took) {
      const auto connection = HttpConnection::TryConnect(service.Port());
      if (!connection) {
        std::this_thread::sleep_for(50us);
        continue;
      }
      if (!Ask(*connection, Request("/readers")).empty()) {
        took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      }
    }
    service.Stop();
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

void MeasureIdle(std::chrono::seconds watch, int connections) {
  ServiceUnderTest service(TAVRO_SCANNER_CONSOLE_PATH);
  Process scanner({TAVRO_SCANNER_SIM_PATH, "--link", "scanner.tty"}, service.Dir().path());
  if (!scanner.WaitForStdout("\n", 5s)) {
    std::fprintf(stderr, "the scanner simulator did not start\n");
    std::exit(2);
  }
  StartOrExit(service, {.sections = Device("scanner.tty")});
  std::this_thread::sleep_for(2s);
  const int pid = service->Pid();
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
    if (const auto connection = HttpConnection::TryConnect(service.Port())) {
      Ask(*connection, Request("/readers"));
    }
  }
  std::this_thread::sleep_for(500ms);
  const long served = RssKiB(pid);
  std::vector<std::unique_ptr<HttpConnection>> kept;
  for (int i = 0; i < connections; ++i) {
    auto connection = HttpConnection::TryConnect(service.Port());
    if (!connection || Ask(*connection, Request("/readers")).empty()) {
      std::fprintf(stderr, "connection %d failed\n", i);
      std::exit(2);
    }
    kept.push_back(std::move(connection));
  }
  std::this_thread::sleep_for(1s);
  const long withConnections = RssKiB(pid);
  Report("memory per idle keep-alive connection",
         static_cast<double>(withConnections - served) / connections, "KiB", 16);
}

// ---- WebSocket pages ---------------------------------------------------------

// Waits until every page has received bytes, drops them, and returns when
// each page got its first bytes.
std::vector<Clock::time_point> AwaitBytes(const std::vector<std::unique_ptr<WsPage>>& pages,
                                          std::chrono::milliseconds timeout) {
  std::vector<Clock::time_point> arrived(pages.size());
  std::vector<pollfd> waiting;
  for (const auto& page : pages) {
    waiting.push_back({page->Connection().NativeHandle(), POLLIN, 0});
  }
  std::vector<std::size_t> index(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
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
      pages[index[i]]->Connection().DropAvailable();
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

void MeasurePages(int count) {
  ServiceUnderTest service(TAVRO_WEB_PROBE_PATH);
  const fs::path policy = service.Dir() / "policy.txt";
  StartOrExit(service,
              {.server = R"("use_ws": true)",
               .sections = Device(""),
               .env = {{"PROBE_READERS", "Scanner=1"}, {"PROBE_POLICY_FILE", policy.string()}}});
  const int pid = service->Pid();
  std::this_thread::sleep_for(1s);
  const long idle = RssKiB(pid);

  // Each page opens, then asks for the readers once; after that only the
  // time its next bytes arrive counts.
  std::vector<std::unique_ptr<WsPage>> pages;
  for (int i = 0; i < count; ++i) {
    try {
      pages.push_back(std::make_unique<WsPage>(service.Port()));
      if (pages.back()->Open()) {
        pages.back()->SendText(R"({"type":"readers"})");
        continue;
      }
    } catch (const std::exception&) {
    }
    std::fprintf(stderr, "page %d could not subscribe\n", i);
    std::exit(2);
  }
  AwaitBytes(pages, 15s);  // the readers message
  std::this_thread::sleep_for(1s);
  Report("memory per subscribed WebSocket page", static_cast<double>(RssKiB(pid) - idle) / count,
         "KiB", 12);

  std::ofstream(policy) << kPolicy;
  const auto arrived = AwaitBytes(pages, 15s);
  const auto [first, last] = std::minmax_element(arrived.begin(), arrived.end());
  Report("a change reaching " + std::to_string(count) + " pages",
         std::chrono::duration<double, std::milli>(*last - *first).count(), "ms", 20);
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
      auto connection = HttpConnection::TryConnect(port);
      const std::string request = Request(path);
      while (connection && Clock::now() < end) {
        if (Ask(*connection, request).empty()) {
          // The server may end a connection after so many requests.
          connection = HttpConnection::TryConnect(port);
          continue;
        }
        ++done[static_cast<std::size_t>(c)];
      }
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
      const auto connection = HttpConnection::TryConnect(port);
      const std::string request = Request(path);
      auto& out = perClient[static_cast<std::size_t>(c)];
      for (long i = 0; connection && i < count; ++i) {
        const auto due = start + period * i + period * c / connections;
        std::this_thread::sleep_until(due);
        const auto sent = Clock::now();
        if (Ask(*connection, request).empty()) {
          break;
        }
        const auto answered = Clock::now();
        out.fromSend.push_back(std::chrono::duration<double, std::milli>(answered - sent).count());
        out.fromDue.push_back(std::chrono::duration<double, std::milli>(answered - due).count());
      }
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

void MeasureRest(std::chrono::seconds duration) {
  ServiceUnderTest service(TAVRO_WEB_PROBE_PATH);
  StartOrExit(service, {.sections = Device(""),
                        .env = {{"PROBE_READERS", "Scanner=1"}, {"PROBE_POLICY", kPolicy}}});
  const fs::path dir = service.Dir().path();
  const std::string path = "/data";
  Latencies(service.Port(), path, 2000, 4, 1s);  // warm-up: threads, buffers, caches
  const auto latencies = Latencies(service.Port(), path, 2000, 4, duration);
  if (latencies.fromSend.empty()) {
    std::fprintf(stderr, "no request was answered\n");
    std::exit(2);
  }
  Info("REST latency at 2,000 requests/s, median", Percentile(latencies.fromSend, 50), "ms");
  Report("REST latency at 2,000 requests/s, p99", Percentile(latencies.fromSend, 99), "ms", 0.5);
  Info("  p99 counted from when each was due", Percentile(latencies.fromDue, 99), "ms");
  const double ours = Throughput(service.Port(), path, 8, duration);
  Info("REST throughput, 8 keep-alive clients", ours, "req/s");

  std::string response;
  if (const auto connection = HttpConnection::TryConnect(service.Port())) {
    response = Ask(*connection, Request(path));
  }
  const auto headEnd = response.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    std::fprintf(stderr, "no answer from %s\n", path.c_str());
    std::exit(2);
  }
  const std::string body = response.substr(headEnd + 4);
  service.Stop();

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

// ---- per-session mode ---------------------------------------------------------

// New connections per second from one client, each asking /readers once and
// closing, for `duration`.
double ConnectionsPerSecond(std::uint16_t port, std::chrono::milliseconds duration) {
  const std::string request =
      "GET /readers HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  int count = 0;
  const auto start = Clock::now();
  const auto end = start + duration;
  while (Clock::now() < end) {
    const auto connection = HttpConnection::TryConnect(port);
    if (!connection || Ask(*connection, request).find(" 200 OK") == std::string::npos) {
      std::fprintf(stderr, "a connection was not served\n");
      std::exit(2);
    }
    ++count;
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// The owner lookup costs once per new connection: connections per second
// with and without it (both programs run at once and are measured in
// alternating short rounds, so that a busy machine weighs on both alike),
// and the lookup alone on a live connection.
void MeasureSessions(std::chrono::seconds duration) {
  ServiceUnderTest plain(TAVRO_WEB_PROBE_PATH);
  StartOrExit(plain, {.sections = Device(""), .env = {{"PROBE_READERS", "Scanner=1"}}});
  ServiceUnderTest perSession(TAVRO_WEB_PROBE_PATH);
  StartOrExit(perSession, {.server = R"("per_session": true)",
                           .sections = Device(""),
                           .env = {{"PROBE_READERS", "Scanner=1"}}});
  ConnectionsPerSecond(plain.Port(), 500ms);  // warm-up
  ConnectionsPerSecond(perSession.Port(), 500ms);
  std::vector<double> rates[2];
  const int rounds = static_cast<int>(duration / 250ms);
  for (int round = 0; round < rounds; ++round) {
    rates[0].push_back(ConnectionsPerSecond(plain.Port(), 125ms));
    rates[1].push_back(ConnectionsPerSecond(perSession.Port(), 125ms));
  }
  const double without = Median(rates[0]);
  const double with = Median(rates[1]);
  Info("new connections per second, one client, single workstation, median", without, "conn/s");
  Info("new connections per second, one client, per-session mode, median", with, "conn/s");
  Info("  cost per connection of the per-session mode", 1e6 / with - 1e6 / without, "us");

  // The lookup alone, on a connection of our own that stays open.
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  const asio::ip::tcp::socket accepted = acceptor.accept();
  auto rule = tavro::owner::SessionRule();
  if (!rule) {
    std::fprintf(stderr, "%s\n", rule.error().message.c_str());
    std::exit(2);
  }
  constexpr int kLookups = 20000;
  const auto start = Clock::now();
  for (int i = 0; i < kLookups; ++i) {
    if ((*rule)(accepted.local_endpoint(), accepted.remote_endpoint())) {
      std::fprintf(stderr, "our own connection was refused\n");
      std::exit(2);
    }
  }
  Report("owner lookup per new connection (sock_diag)",
         std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kLookups, "us",
         50);
}

// ---- card reads -------------------------------------------------------------

// The five commands of the MHI card's sequence on a connected card.
bool ReadMhiCardCommands(const tavro::testing::PcscCard& card) {
  static const std::vector<std::vector<std::uint8_t>> kCommands = {
      {0x00, 0xA4, 0x04, 0x0C, 0x09, 0x66, 0x6F, 0x6D, 0x73, 0x5F, 0x72, 0x6F, 0x6F, 0x74},
      {0x00, 0xA4, 0x04, 0x0C, 0x07, 0x46, 0x4F, 0x4D, 0x53, 0x5F, 0x49, 0x44},
      {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x02, 0x01},
  };
  for (const auto& command : kCommands) {
    if (!card.Transmit(command)) {
      return false;
    }
  }
  const auto head = card.Transmit(std::vector<std::uint8_t>{0x00, 0xB0, 0x00, 0x00, 0x03});
  if (!head || head->size() < 3) {
    return false;
  }
  const auto whole = card.Transmit(
      std::vector<std::uint8_t>{0x00, 0xB0, 0x00, 0x00, static_cast<std::uint8_t>((*head)[2] + 3)});
  return whole && whole->size() > 2;
}

// The MHI card's read with bare PC/SC calls: connect, begin a transaction,
// the five commands, end the transaction and disconnect (each leaving the
// card as it is), as the service does them; without the transaction when
// not `transaction`, as a read that another program's commands could break
// into.
bool ReadMhiCardBare(const tavro::testing::PcscContext& context, const std::string& reader,
                     bool transaction) {
  auto card = context.Connect(reader);
  if (!card) {
    return false;
  }
  if (transaction && !card->BeginTransaction()) {
    return false;
  }
  const bool read = ReadMhiCardCommands(*card);
  return (!transaction || card->EndTransaction()) && read;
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

void MeasureCard(int reads) {
  using tavro::testing::PrivatePcscd;
  const auto bed = StartCardBed("card reads");
  if (!bed) {
    return;
  }
  const PrivatePcscd& pcscd = bed->pcscd;
  ServiceUnderTest service(TAVRO_CARD_READER_CONSOLE_PATH);
  StartOrExit(service, {.sections = Device(""), .env = pcscd.Environment()});
  const auto connection = HttpConnection::TryConnect(service.Port());
  const auto readThroughService = [&] {
    return connection && Ask(*connection, Request("/data")).starts_with("HTTP/1.1 200 ");
  };
  tavro::testing::UsePcscd(pcscd);
  auto context = tavro::testing::PcscContext::Establish();
  if (!context) {
    std::fprintf(stderr, "no PC/SC context: %s\n", context.error().message.c_str());
    std::exit(2);
  }
  const std::string reader = PrivatePcscd::ReaderName(0);

  // The service lists the readers before each read, to find the first one;
  // the bare read does the same calls, once more without the listing, and
  // once more without the transaction, for what the transaction costs. They
  // take turns, so that all see the same machine.
  std::vector<double> throughService;
  std::vector<double> bare;
  std::vector<double> bareUnlisted;
  std::vector<double> bareUntransacted;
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
    const bool read =
        timed([&] { return context->Readers() && ReadMhiCardBare(*context, reader, true); }, bare,
              i >= 0);
    const bool readUnlisted =
        timed([&] { return ReadMhiCardBare(*context, reader, true); }, bareUnlisted, i >= 0);
    const bool readUntransacted =
        timed([&] { return context->Readers() && ReadMhiCardBare(*context, reader, false); },
              bareUntransacted, i >= 0);
    if (!served || !read || !readUnlisted || !readUntransacted) {
      std::fprintf(stderr, "a card read failed:\n%s\n", service->Stderr().c_str());
      std::exit(2);
    }
  }
  const double ours = Median(throughService);
  const double theirs = Median(bare);
  Info("card read through the service (/data), median", ours, "ms");
  Info("bare PC/SC: list, connect, begin, APDUs, end, disconnect", theirs, "ms");
  Info("bare PC/SC: the same without the listing", Median(bareUnlisted), "ms");
  Info("bare PC/SC: the same without the transaction", Median(bareUntransacted), "ms");
  Report("card read relative to the same bare calls", ours / theirs, "x", 1.1);

  std::this_thread::sleep_for(2s);
  Report("idle resident memory, card_reader_console",
         static_cast<double>(RssKiB(service->Pid())) / 1024, "MiB", 5);
}

// mix_console with everything it serves: pcscd with a card in a reader, and
// a scanner on its port.
void MeasureMix(int runs) {
  const auto bed = StartCardBed("mix_console");
  if (!bed) {
    return;
  }
  ServiceUnderTest service(TAVRO_MIX_CONSOLE_PATH);
  Process scanner({TAVRO_SCANNER_SIM_PATH, "--link", "scanner.tty"}, service.Dir().path());
  if (!scanner.WaitForStdout("\n", 5s)) {
    std::fprintf(stderr, "the scanner simulator did not start\n");
    std::exit(2);
  }
  const ServiceOptions options{.sections = Device("scanner.tty"), .env = bed->pcscd.Environment()};
  MeasureStartup(service, "mix_console", runs, options);

  StartOrExit(service, options);
  const auto connection = HttpConnection::TryConnect(service.Port());
  for (const char* path : {"/readers", "/data"}) {
    if (!connection || Ask(*connection, Request(path)).empty()) {
      std::fprintf(stderr, "mix_console did not answer %s\n", path);
      std::exit(2);
    }
  }
  std::this_thread::sleep_for(2s);
  Report("idle resident memory, mix_console", static_cast<double>(RssKiB(service->Pid())) / 1024,
         "MiB", 6);
}

// Serves a card reader with one empty reader: the answer to /readers.
class OneReader final : public tavro::api::Handler {
 public:
  void Destroy() override {}
  tavro::model::Result<tavro::model::Policy> GetData() override { return tavro::model::Policy{}; }
  tavro::model::Result<std::vector<tavro::model::Reader>> GetReaders() override {
    return std::vector<tavro::model::Reader>{{"Virtual PCD 00 00", false}};
  }
  void Init(tavro::model::config::DeviceConfig) override {}
};

// Heap allocations per request of `count` keep-alive requests for `path`,
// answered by `handler` over one in-memory connection.
double AllocationsPerRequest(const tavro::http::RequestHandler& handler, const std::string& path,
                             int count) {
  namespace test = boost::beast::test;
  boost::asio::io_context io;
  test::stream server(io);
  test::stream client(io);
  server.connect(client);
  std::string input;
  for (int i = 0; i < count; ++i) {
    input += Request(path);
  }
  server.append(input);
  server.close_remote();
  const std::size_t before = tavro::bench::AllocationCount();
  tavro::webserver::ServeRequests(
      server, {.handler = handler, .peer = "127.0.0.1:5000", .date = tavro::testing::SessionDate},
      [] { return std::unique_ptr<tavro::http::Transport>(); });
  const std::size_t after = tavro::bench::AllocationCount();
  // The in-memory client's buffer of answers grows by doubling: a few
  // allocations in all, not per request.
  return static_cast<double>(after - before) / count;
}

void MeasureAllocations() {
  constexpr int kRequests = 20000;
  const tavro::http::RequestHandler fixed = [](const tavro::http::Request&,
                                               tavro::http::Response& response) {
    response.SetHeader("Content-Type", "text/plain");
    response.Write("ok");
  };
  Info("heap allocations per keep-alive request, session alone",
       AllocationsPerRequest(fixed, "/", kRequests), "");
  OneReader reader;
  tavro::model::config::ServerConfig config;
  config.AllowedHosts = "*";
  const tavro::http::OriginRule origins(config.AllowedHosts);
  const tavro::webserver::App app(reader, config, true, origins);
  const tavro::http::RequestHandler readers = [&app](const tavro::http::Request& request,
                                                     tavro::http::Response& response) {
    app.Handle(request, response);
  };
  Info("heap allocations per keep-alive request, /readers with one reader",
       AllocationsPerRequest(readers, "/readers", kRequests), "");
}

// mix_console -check, the slowest of the six (both devices, a card to read),
// from start to exit: what clinic IT waits for.
void MeasureCheck(int runs) {
  const auto bed = StartCardBed("check");
  if (!bed) {
    return;
  }
  const tavro::testing::TempDir dir;
  Process scanner({TAVRO_SCANNER_SIM_PATH, "--link", "scanner.tty"}, dir.path());
  if (!scanner.WaitForStdout("\n", 5s)) {
    std::fprintf(stderr, "the scanner simulator did not start\n");
    std::exit(2);
  }
  tavro::testing::WriteFile(dir / "conf.json", R"({"server":{"server_port":)" +
                                                   std::to_string(tavro::testing::FreePort()) +
                                                   R"(},"device":{"serial_port":"scanner.tty"}})");
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    Process check({TAVRO_MIX_CONSOLE_PATH, "-check"}, dir.path(), bed->pcscd.Environment());
    const auto exit = check.Wait(30s);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (exit.timedOut || exit.status < 0 || exit.status > 1) {
      std::fprintf(stderr, "mix_console -check did not end well:\n%s%s\n", check.Stdout().c_str(),
                   check.Stderr().c_str());
      std::exit(2);
    }
  }
  Report("mix_console -check with a card and a scanner, median", Median(times), "ms", 2000);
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
               arg == "card" || arg == "mix" || arg == "check" || arg == "allocations" ||
               arg == "sessions") {
      only.push_back(arg);
    } else {
      std::fprintf(stderr,
                   "usage: service_bench [--quick] "
                   "[startup|idle|pages|rest|sessions|allocations|card|mix|check]...\n");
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

  if (wanted("startup")) {
    ServiceUnderTest service(TAVRO_SCANNER_CONSOLE_PATH);
    MeasureStartup(service, "scanner_console", quick ? 5 : 20, {.sections = Device("absent")});
  }
  if (wanted("idle")) {
    MeasureIdle(quick ? 3s : 10s, 200);
  }
  if (wanted("rest")) {
    MeasureRest(quick ? 2s : 5s);
  }
  if (wanted("sessions")) {
    MeasureSessions(quick ? 2s : 5s);
  }
  if (wanted("allocations")) {
    MeasureAllocations();
  }
  if (wanted("pages")) {
    MeasurePages(1000);
  }
  if (wanted("card")) {
    MeasureCard(quick ? 50 : 300);
  }
  if (wanted("mix")) {
    MeasureMix(quick ? 5 : 20);
  }
  if (wanted("check")) {
    MeasureCheck(quick ? 3 : 10);
  }
  return OverBudget() ? 1 : 0;
}

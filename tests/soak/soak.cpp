// A long run of mix_console through a clinic's day, sped up: a card swapped
// every twelve seconds (now and then pulled out mid-read), a scan between
// two cards, pcscd killed twice, and in REST mode four pollers, in WebSocket
// mode fifty pages plus one that comes and goes. At the end it checks that
// every record reached every client in order (none lost, none stale), that
// no request failed but for the faults made, that memory, threads and
// descriptors stayed flat after the warm-up, and that the log holds only
// expected lines; and prints the figures. tests/soak/run.sh runs it.
//   soak rest|ws SECONDS
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/pcscd.hpp"
#include "support/poll.hpp"
#include "support/sample_cards.hpp"
#include "support/sample_scan.hpp"
#include "support/scanner_sim.hpp"
#include "support/service_under_test.hpp"
#include "support/ws_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavro::testing::PrivatePcscd;
using tavro::testing::ScannerSim;
using tavro::testing::ServiceUnderTest;
using tavro::testing::VirtualCardTool;
using tavro::testing::WsPage;

constexpr auto kCycle = 12s;
constexpr auto kScanShown = 5s;  // how long the service keeps a scan
constexpr int kPages = 50;
constexpr int kPollers = 4;
constexpr auto kPollEvery = 500ms;
// A client may see a record this much after it stopped being current: the
// request or push pass that read it was under way.
constexpr auto kLate = 1500ms;
constexpr auto kEarly = 200ms;

struct CardFile {
  std::string file;
  std::string json;
};
const std::vector<CardFile> kCardFiles = {
    {"mhi_ivanova.card", tavro::testing::kIvanovaJson},
    {"rk_petrov.card", tavro::testing::kPetrovJson},
    {"mhi_semyonov.card", tavro::testing::kSemyonovJson},
    {"kzno_sidorova.card", tavro::testing::kSidorovaJson},
};

// What the record is from `start` on: a card's, a scan's, or none.
struct Event {
  Clock::time_point start;
  Clock::time_point end = Clock::time_point::max();
  std::string json;  // empty: no record
  bool required = true;
  std::string what;
};

// A span of time in which the service may answer with a device error.
struct Fault {
  Clock::time_point from;
  Clock::time_point to;
  std::string what;
};

struct Seen {
  Clock::time_point sent;  // when asked (REST) or read (WebSocket)
  Clock::time_point at;
  std::string status;  // REST: the status line
  std::string body;
};

[[noreturn]] void Die(const std::string& why) {
  std::cerr << "soak: " << why << "\n";
  std::exit(1);
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A scan of its own for each cycle, so that every record differs from the last.
std::string ScanNumber(int cycle) {
  char number[17];
  std::snprintf(number, sizeof number, "77%014d", cycle);
  return number;
}
std::string ScanCommand(int cycle) {
  std::string command = tavro::testing::kIvanovScan;
  command.replace(command.find("1234567890123456"), 16, ScanNumber(cycle));
  return command;
}
std::string ScanJson(int cycle) {
  std::string json = tavro::testing::kIvanovScanJson;
  json.replace(json.find("1234567890123456"), 16, ScanNumber(cycle));
  return json;
}

class Soak {
 public:
  Soak(bool ws, Clock::duration length) : ws_(ws), length_(length), service_(TAVRO_MIX_CONSOLE) {}

  int Run() {
    if (const auto started = pcscd_.Start(); !started) {
      Die("pcscd did not start: " + started.error().message + "\n" + pcscd_.Log());
    }
    cards_ = std::make_unique<VirtualCardTool>(TAVRO_VIRTUAL_CARD, pcscd_);
    scanner_ = std::make_unique<ScannerSim>(TAVRO_SCANNER_SIM, service_.Dir().path());
    if (const auto ready = scanner_->Ready(); !ready) {
      Die(ready.error().message);
    }
    wallStart_ = std::chrono::system_clock::now();
    if (const auto started =
            service_.Start({.server = ws_ ? R"("use_ws": true)" : R"("use_ws": false)",
                            .sections = R"("device": {"serial_port": "scanner.tty"})",
                            .env = pcscd_.Environment()});
        !started) {
      Die(started.error().message);
    }
    start_ = Clock::now();
    Begin(std::string(), false, "no card yet");
    std::vector<std::jthread> clients;
    std::vector<std::vector<Seen>> seen(ws_ ? kPages : kPollers);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      clients.emplace_back([this, &seen, i](std::stop_token stop) {
        ws_ ? Page(stop, seen[i]) : Poll(stop, seen[i]);
      });
    }
    if (ws_) {
      clients.emplace_back([this](std::stop_token stop) { ComingAndGoing(stop); });
    }
    std::jthread sampler([this](std::stop_token stop) { Measure(stop); });

    Drive();

    for (auto& client : clients) {
      client.request_stop();
    }
    clients.clear();
    sampler.request_stop();
    sampler.join();
    return Check(seen);
  }

 private:
  void At(Clock::time_point when) {
    const auto now = Clock::now();
    if (when > now) {
      std::this_thread::sleep_for(when - now);
    }
  }

  void Begin(std::string json, bool required, std::string what) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (!events_.empty()) {
      events_.back().end = now;
    }
    events_.push_back({now, Clock::time_point::max(), std::move(json), required, std::move(what)});
  }

  // The day's schedule, a cycle of twelve seconds: a scan at 0 s (shown for
  // five), the next card in at 4 s while the scan shows, and so the card
  // from 5 s on. Every sixth card is pulled out mid-read; in two cycles
  // pcscd is killed at 7 s, started again, and another card goes in.
  void Drive() {
    const int cycles = static_cast<int>(length_ / kCycle);
    const std::set<int> kills = {cycles / 3, 2 * cycles / 3};
    std::size_t next = 0;
    bool cardIn = false;
    for (int cycle = 0; cycle < cycles; ++cycle) {
      const auto t0 = start_ + 2s + cycle * kCycle;
      At(t0);
      if (const auto sent = scanner_->Command(ScanCommand(cycle)); !sent) {
        Die("the scan did not go out: " + sent.error().message);
      }
      Begin(ScanJson(cycle), true, "scan " + std::to_string(cycle));
      At(t0 + 4s);
      if (cardIn && !cards_->Remove(0)) {
        Die("the card did not come out");
      }
      const bool pull = cycle % 6 == 5;
      const CardFile& card = kCardFiles[next++ % kCardFiles.size()];
      const auto inserted =
          cards_->Insert(0, (fs::path(TAVRO_CARDS) / card.file).string(), pull ? "pull=2" : "");
      if (!inserted) {
        Die("the card did not go in: " + inserted.error().message);
      }
      cardIn = !pull;
      At(t0 + kScanShown + 500ms);
      Begin(pull ? std::string() : card.json, !pull && !kills.contains(cycle),
            (pull ? "pulled " : "card ") + card.file);
      if (pull) {
        std::lock_guard lock(mutex_);
        faults_.push_back({t0 + 4s, t0 + kCycle + 1s, "card pulled out"});
      }
      if (kills.contains(cycle)) {
        At(t0 + 7s);
        const auto killed = Clock::now();
        pcscd_.Kill();
        Begin(std::string(), false, "pcscd killed");
        std::this_thread::sleep_for(1s);  // a restart after an update takes a moment
        if (const auto started = pcscd_.Start(); !started) {
          Die("pcscd did not start again: " + started.error().message);
        }
        // The card lost its reader with pcscd.
        const CardFile& after = kCardFiles[next++ % kCardFiles.size()];
        if (!cards_->Insert(0, (fs::path(TAVRO_CARDS) / after.file).string())) {
          Die("the card did not go in after pcscd's restart");
        }
        cardIn = true;
        Begin(after.json, true, "card " + after.file + " after pcscd's restart");
        std::lock_guard lock(mutex_);
        faults_.push_back({killed, Clock::now() + 2s, "pcscd killed"});
        ++kills_;
      }
    }
    At(start_ + 2s + cycles * kCycle);
    std::lock_guard lock(mutex_);
    events_.back().end = Clock::now();
  }

  void Poll(const std::stop_token& stop, std::vector<Seen>& seen) {
    std::unique_ptr<tavro::testing::HttpConnection> connection;
    while (!stop.stop_requested()) {
      const auto sent = Clock::now();
      const std::string answer =
          tavro::testing::GetAnswerKeptAlive(connection, service_.Port(), "/data");
      seen.push_back({sent, Clock::now(), answer.substr(0, answer.find("\r\n")),
                      tavro::testing::ResponseBody(answer)});
      std::this_thread::sleep_for(kPollEvery);
    }
  }

  void Page(const std::stop_token& stop, std::vector<Seen>& seen) {
    WsPage page(service_.Port());
    if (!page.Open()) {
      Die("a page did not open: " + page.Answer());
    }
    page.SendText(R"({"type":"readers"})");
    while (!stop.stop_requested()) {
      const auto frame = page.ReadFrame(500ms);
      if (!frame) {
        continue;
      }
      if (frame->opcode == 8) {
        seen.push_back({Clock::now(), Clock::now(), "closed by the service", ""});
        return;
      }
      if (frame->opcode == 1) {
        seen.push_back({Clock::now(), Clock::now(), "", frame->payload});
      }
    }
  }

  // A page opened, read for a while and closed, again and again; on every
  // opening it must have the readers and then the current record at once.
  void ComingAndGoing(const std::stop_token& stop) {
    std::mt19937 random(7);
    while (!stop.stop_requested()) {
      WsPage page(service_.Port());
      ++visits_;
      if (!page.Open()) {
        Problem("the coming page did not open: " + page.Answer());
        continue;
      }
      const auto opened = Clock::now();
      page.SendText(R"({"type":"readers"})");
      const auto readers = page.ReadMessage(2s);
      if (!readers || !readers->starts_with(R"({"type":"readers")")) {
        Problem("the coming page had no readers message");
      }
      const auto stay = std::chrono::milliseconds(500 + random() % 2500);
      while (Clock::now() < opened + stay) {
        if (const auto message = page.ReadMessage(200ms)) {
          const std::string json = DataOf(*message);
          if (!VisibleAround(json, opened, Clock::now())) {
            Problem("the coming page was shown a record not current then: " + json);
          }
        }
      }
      if (random() % 2 == 0) {
        page.Connection().Reset();  // a tab that vanishes
      }
    }
  }

  void Measure(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      const int pid = service_->Pid();
      const Reading reading{Clock::now(), tavro::testing::StatusField(pid, "VmRSS"),
                            tavro::testing::StatusField(pid, "Threads"),
                            tavro::testing::OpenDescriptors(pid)};
      {
        std::lock_guard lock(mutex_);
        samples_.push_back(reading);
      }
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock lock(mutex);
      never.wait_for(lock, stop, 5s, [] { return false; });  // or until stopped
    }
  }

  static std::string DataOf(const std::string& message) {
    const std::string prefix = R"({"type":"data","data":)";
    if (!message.starts_with(prefix) || !message.ends_with("}\n")) {
      return {};
    }
    return message.substr(prefix.size(), message.size() - prefix.size() - 2);
  }

  // Whether `json` was the record at some moment between `from` and `to`,
  // give or take the time a read or a push takes.
  bool VisibleAround(const std::string& json, Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(events_, [&](const Event& e) {
      return !json.empty() && e.json == json && e.start - kEarly <= to &&
             (e.end == Clock::time_point::max() || from <= e.end + kLate);
    });
  }

  bool InFault(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(faults_,
                               [&](const Fault& f) { return f.from <= to && from <= f.to; });
  }

  void Problem(const std::string& what) {
    std::lock_guard lock(mutex_);
    problems_.push_back(what);
  }

  int Check(const std::vector<std::vector<Seen>>& seen) {
    // Per client: each record it was shown was current then, in the order
    // the records came, and it was shown every required one.
    std::vector<double> delays;
    std::size_t answers = 0;
    std::size_t faultAnswers = 0;
    for (std::size_t c = 0; c < seen.size(); ++c) {
      const std::string client = (ws_ ? "page " : "poller ") + std::to_string(c);
      std::size_t last = 0;
      bool any = false;
      std::vector<bool> got(events_.size(), false);
      for (const Seen& s : seen[c]) {
        ++answers;
        std::string json;
        if (ws_) {
          if (s.status == "closed by the service") {
            Problem(client + " was closed by the service");
            continue;
          }
          if (s.body.starts_with(R"({"type":"readers")")) {
            continue;
          }
          json = DataOf(s.body);
          if (json.empty()) {
            Problem(client + " got " + s.body);
            continue;
          }
        } else if (s.status == "HTTP/1.1 200 OK") {
          json = s.body;
        } else {
          // No record: 404, or the card reader's 500 for readers without a
          // card, right while none is current; any device error within a fault.
          const bool none = s.status == "HTTP/1.1 404 Not Found" ||
                            (s.status == "HTTP/1.1 500 Internal Server Error" &&
                             s.body == tavro::testing::kReadError);
          if (InFault(s.sent, s.at)) {
            ++faultAnswers;
          } else if (!none || !NoneAround(s.sent, s.at)) {
            Problem(client + " had \"" + s.status + "\" " + s.body + " at " +
                    std::to_string(Seconds(s.at - start_)) + " s, outside any fault");
          }
          continue;
        }
        // The event it shows: the first with this record from the last one
        // shown on (REST: the same one again is right; WebSocket: never).
        std::optional<std::size_t> match;
        for (std::size_t e = ws_ && any ? last + 1 : last; e < events_.size(); ++e) {
          const Event& event = events_[e];
          if (event.json == json && event.start - kEarly <= s.at && s.sent <= event.end + kLate) {
            match = e;
            break;
          }
        }
        if (!match) {
          Problem(client + " was shown a stale or unknown record at " +
                  std::to_string(Seconds(s.at - start_)) + " s: " + json.substr(0, 120));
          continue;
        }
        if (!got[*match]) {
          delays.push_back(Seconds(s.at - events_[*match].start));
        }
        got[*match] = true;
        last = *match;
        any = true;
      }
      for (std::size_t e = 0; e < events_.size(); ++e) {
        if (events_[e].required && !got[e] && !events_[e].json.empty()) {
          Problem(client + " never got " + events_[e].what + " (at " +
                  std::to_string(Seconds(events_[e].start - start_)) + " s)");
        }
      }
    }

    // Memory, threads and descriptors after the warm-up (a fifth of the
    // run, at least a minute).
    const auto warm = start_ + std::max<Clock::duration>(60s, length_ / 5);
    std::vector<Reading> after;
    for (const auto& s : samples_) {
      if (s.at >= warm) {
        after.push_back(s);
      }
    }
    const auto range = [&](auto member) {
      long low = LONG_MAX;
      long high = 0;
      for (const auto& s : after) {
        low = std::min(low, s.*member);
        high = std::max(high, s.*member);
      }
      return std::pair{low, high};
    };
    const auto [rssLow, rssHigh] = range(&Reading::rssKiB);
    const auto [threadsLow, threadsHigh] = range(&Reading::threads);
    const auto [fdsLow, fdsHigh] = range(&Reading::fds);
    long rssFirst = 0;
    long rssLast = 0;
    if (after.size() >= 8) {
      // The medians of the first and last quarter after the warm-up.
      const auto median = [](std::vector<long> v) {
        std::ranges::sort(v);
        return v[v.size() / 2];
      };
      std::vector<long> first;
      std::vector<long> lastQuarter;
      for (std::size_t i = 0; i < after.size() / 4; ++i) {
        first.push_back(after[i].rssKiB);
        lastQuarter.push_back(after[after.size() - 1 - i].rssKiB);
      }
      rssFirst = median(first);
      rssLast = median(lastQuarter);
      if (rssLast > rssFirst + 2048) {
        Problem("resident memory grew from " + std::to_string(rssFirst) + " KiB to " +
                std::to_string(rssLast) + " KiB after the warm-up");
      }
    } else {
      Problem("too short a run to tell whether memory stays flat");
    }
    // The coming page's connection comes and goes, with its thread.
    if (threadsHigh - threadsLow > 3) {
      Problem("threads ranged from " + std::to_string(threadsLow) + " to " +
              std::to_string(threadsHigh) + " after the warm-up");
    }
    if (fdsHigh - fdsLow > 6) {
      Problem("descriptors ranged from " + std::to_string(fdsLow) + " to " +
              std::to_string(fdsHigh) + " after the warm-up");
    }

    const std::size_t logProblems = CheckLog();

    std::ranges::sort(delays);
    const auto at = [&](double q) {
      return delays.empty()
                 ? 0.0
                 : delays[static_cast<std::size_t>(q * static_cast<double>(delays.size() - 1))];
    };
    std::size_t required = std::ranges::count_if(
        events_, [](const Event& e) { return e.required && !e.json.empty(); });
    std::cout << "== soak, " << (ws_ ? "WebSocket" : "REST") << " mode, "
              << Seconds(Clock::now() - start_) << " s\n"
              << "records: " << events_.size() << " (" << required
              << " that every client must get), pcscd killed " << kills_ << " times\n"
              << (ws_ ? "pages: " : "pollers: ") << seen.size() << ", messages or answers "
              << answers
              << (ws_ ? "" : ", device errors within faults " + std::to_string(faultAnswers))
              << "\n";
    if (ws_) {
      std::cout << "the coming page opened " << visits_ << " times\n";
    }
    std::cout << "record to client, median " << at(0.5) << " s, 95th " << at(0.95) << " s, max "
              << at(1.0) << " s\n"
              << "after warm-up (" << after.size() << " samples): RSS " << rssLow << "–" << rssHigh
              << " KiB (first quarter " << rssFirst << ", last " << rssLast << "), threads "
              << threadsLow << "–" << threadsHigh << ", descriptors " << fdsLow << "–" << fdsHigh
              << "\n"
              << "log lines: " << logLines_ << ", unexpected " << logProblems << "\n";
    for (const std::string& p : problems_) {
      std::cout << "PROBLEM: " << p << "\n";
    }
    std::cout << (problems_.empty() ? "== passed\n" : "== FAILED\n");
    return problems_.empty() ? 0 : 1;
  }

  bool NoneAround(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(events_, [&](const Event& e) {
      return e.json.empty() && e.start - kEarly <= to && from <= e.end + kLate;
    });
  }

  // The log: the start-up lines, and device errors within the faults made.
  std::size_t CheckLog() {
    const std::vector<std::regex> always = {
        std::regex(R"(Application: Tavro client extension\. Version: "[^"]+")"),
        std::regex("Config: ?"),
        std::regex("Server config: .*"),
        std::regex("Device config: .*"),
        std::regex("Log config: .*"),
    };
    const std::vector<std::regex> inFaults = {
        std::regex(R"(Card read data error.*)"),
        std::regex(R"(Card reader .*error.*)"),
        std::regex(R"(Card watcher error: .*)"),
    };
    const std::regex stamped(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) (.*))");
    std::size_t unexpected = 0;
    std::size_t sendErrors = 0;
    std::istringstream lines(service_->Stderr());
    for (std::string line; std::getline(lines, line);) {
      ++logLines_;
      std::smatch parts;
      std::string text = line;
      std::optional<Clock::time_point> when;
      if (std::regex_match(line, parts, stamped)) {
        text = parts[2];
        std::tm tm{};
        std::istringstream(parts[1]) >> std::get_time(&tm, "%Y/%m/%d %H:%M:%S");
        const auto wall = std::chrono::system_clock::from_time_t(std::mktime(&tm));
        when = start_ + (wall - wallStart_);
      }
      const auto matches = [&](const std::vector<std::regex>& set) {
        return std::ranges::any_of(
            set, [&](const std::regex& re) { return std::regex_match(text, re); });
      };
      if (matches(always)) {
        continue;
      }
      // A page that has gone is dropped at the next push, which says so:
      // once at most per departure of the coming page.
      if (ws_ && text.starts_with("Websocket message send error: ") &&
          ++sendErrors <= static_cast<std::size_t>(visits_.load())) {
        continue;
      }
      // Log times have whole seconds.
      if (matches(inFaults) && when && InFault(*when - 2s, *when + 2s)) {
        continue;
      }
      ++unexpected;
      Problem("log: " + line);
    }
    return unexpected;
  }

  struct Reading {
    Clock::time_point at;
    long rssKiB;
    long threads;
    long fds;
  };

  const bool ws_;
  const Clock::duration length_;
  PrivatePcscd pcscd_;
  ServiceUnderTest service_;
  std::unique_ptr<VirtualCardTool> cards_;
  std::unique_ptr<ScannerSim> scanner_;
  Clock::time_point start_;
  std::chrono::system_clock::time_point wallStart_;
  std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<Fault> faults_;
  std::vector<Reading> samples_;
  std::vector<std::string> problems_;
  std::atomic<int> visits_{0};
  int kills_ = 0;
  std::size_t logLines_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "rest" && std::string(argv[1]) != "ws")) {
    std::cerr << "usage: soak rest|ws SECONDS\n";
    return 2;
  }
  if (const std::string why = PrivatePcscd::Unavailable(); !why.empty()) {
    std::cerr << "soak: " << why << "\n";
    return 2;
  }
  const auto seconds = std::chrono::seconds(std::stoi(argv[2]));
  if (seconds < 3 * kCycle) {
    std::cerr << "soak: a run takes at least " << 3 * kCycle.count() << " s\n";
    return 2;
  }
  return Soak(std::string(argv[1]) == "ws", seconds).Run();
}

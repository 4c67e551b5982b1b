// How soon a WebSocket page hears of what happens at the workstation, and
// what listening for it costs at idle: mix_console in WebSocket mode with a
// private pcscd, the virtual card and the scanner simulator, measured for
//   - a card put in (the virtual card connects) until the page's data
//     message, beside pcscd's own detection of it (a bare
//     SCardGetStatusChange client);
//   - a scan's last byte until the data message;
//   - a page opening with a card already in until its readers message and
//     its data message;
//   - CPU and wake-ups per second, idle, with no card and no page.
// With --baseline, an earlier build's mix_console is measured the same way
// in the same run, beside this one (bench/run.sh --baseline REF builds one).
//
//   events_bench [--rounds N] [--baseline PATH]
//
// Needs root (the private pcscd). Exits with 1 when this build's figures
// are over budget.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "figures.hpp"
#include "support/pcsc_client.hpp"
#include "support/pcscd.hpp"
#include "support/sample_scan.hpp"
#include "support/scanner_sim.hpp"
#include "support/service_under_test.hpp"
#include "support/ws_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tavro::bench;
using Clock = std::chrono::steady_clock;
using tavro::testing::PrivatePcscd;
using tavro::testing::ScannerSim;
using tavro::testing::ServiceUnderTest;
using tavro::testing::VirtualCardTool;
using tavro::testing::WsPage;

const fs::path kCards = TAVRO_CARD_DIR;
constexpr auto kMessageWait = 15s;

// Ends the benchmark; thrown, so that the programs and daemons it started
// are ended on the way out.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what);
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Max(const std::vector<double>& values) {
  return std::ranges::max(values);
}

// Pauses between rounds, spread over more than a push period, so that no
// build gains from its periodic passes falling at the same point of every
// round.
class Pauses {
 public:
  void Between(std::chrono::milliseconds least, std::chrono::milliseconds spread) {
    std::uniform_int_distribution<long> pick(0, spread.count());
    std::this_thread::sleep_for(least + std::chrono::milliseconds(pick(random_)));
  }

 private:
  std::mt19937 random_{20261216};
};

// One mix_console in WebSocket mode with its own pcscd, virtual card and
// scanner.
class Bed {
 public:
  explicit Bed(const std::string& program) : service_(program) {
    if (const auto started = pcscd_.Start(); !started) {
      Fail("pcscd did not start: " + started.error().message + "\n" + pcscd_.Log());
    }
    cards_ = std::make_unique<VirtualCardTool>(TAVRO_VIRTUAL_CARD_PATH, pcscd_);
    scanner_ = std::make_unique<ScannerSim>(TAVRO_SCANNER_SIM_PATH, service_.Dir().path());
    if (const auto ready = scanner_->Ready(); !ready) {
      Fail("the scanner simulator did not start: " + ready.error().message);
    }
    const auto started = service_.Start({.server = R"("use_ws": true)",
                                         .sections = Device("scanner.tty"),
                                         .env = pcscd_.Environment()});
    if (!started) {
      Fail(started.error().message);
    }
  }

  void Insert(const std::string& card) {
    if (const auto inserted = cards_->Insert(0, (kCards / card).string()); !inserted) {
      Fail("the virtual card did not go in: " + inserted.error().message);
    }
  }
  void Remove() {
    if (const auto removed = cards_->Remove(0); !removed) {
      Fail("the virtual card did not come out: " + removed.error().message);
    }
  }
  void Scan(const std::string& command) {
    if (const auto sent = scanner_->Command(command); !sent) {
      Fail("the scan did not go out: " + sent.error().message);
    }
  }

  // A page that has asked for the readers and had them.
  std::unique_ptr<WsPage> Subscribe() {
    auto page = std::make_unique<WsPage>(service_.Port());
    if (!page->Open()) {
      Fail("the page did not open: " + page->Answer());
    }
    page->SendText(R"({"type":"readers"})");
    if (!page->ReadMessage(kMessageWait)) {
      Fail("the page had no readers message");
    }
    return page;
  }

  std::uint16_t Port() const { return service_.Port(); }
  int Pid() { return service_->Pid(); }
  const PrivatePcscd& Pcscd() const { return pcscd_; }

 private:
  PrivatePcscd pcscd_;
  std::unique_ptr<VirtualCardTool> cards_;
  ServiceUnderTest service_;
  std::unique_ptr<ScannerSim> scanner_;
};

// The next data message of `page`, and when it came; ends the benchmark if
// none comes.
Clock::time_point AwaitData(WsPage& page, const std::string& expected) {
  const auto message = page.ReadMessage(kMessageWait);
  const auto arrived = Clock::now();
  if (!message) {
    Fail("no data message for " + expected);
  }
  if (message->find("\"" + expected + "\"") == std::string::npos) {
    Fail("a data message without " + expected + ": " + *message);
  }
  return arrived;
}

struct Figures {
  std::vector<double> cardToPage;
  std::vector<double> pcscdDetection;
  std::vector<double> scanToPage;
  std::vector<double> openToReaders;
  std::vector<double> openToData;
  double idleCpuPercent = 0;
  double idleWakeUps = 0;
  std::vector<double> idleWakeUpsByThread;  // of the threads that woke, oldest first
};

// Two cards in turn, so that each insertion is news to the page.
constexpr const char* kTwoCards[][2] = {{"mhi_ivanova.card", "ИВАНОВА"},
                                        {"mhi_semyonov.card", "СЕМЁНОВ"}};

void MeasureCards(Bed& bed, int rounds, Pauses& pauses, Figures& figures) {
  tavro::testing::UsePcscd(bed.Pcscd());
  auto context = tavro::testing::PcscContext::Establish();
  if (!context) {
    Fail("no PC/SC context: " + context.error().message);
  }
  const std::string reader = PrivatePcscd::ReaderName(0);
  const auto page = bed.Subscribe();
  for (int i = 0; i < rounds; ++i) {
    const auto& [card, surname] = kTwoCards[i % 2];
    pauses.Between(500ms, 3000ms);
    const auto inserted = Clock::now();
    bed.Insert(card);
    // pcscd's own detection: a client of its own waits for the card.
    if (const auto seen = context->WaitForCard(reader, true, kMessageWait); !seen) {
      Fail("pcscd did not see the card: " + seen.error().message);
    }
    figures.pcscdDetection.push_back(Ms(Clock::now() - inserted));
    figures.cardToPage.push_back(Ms(AwaitData(*page, surname) - inserted));
    bed.Remove();
  }
}

void MeasureScans(Bed& bed, int rounds, Pauses& pauses, Figures& figures) {
  const auto page = bed.Subscribe();
  for (int i = 0; i < rounds; ++i) {
    // Past the 1.5 s in which a scan is taken for a repeat of the last.
    pauses.Between(2000ms, 3000ms);
    // A number of its own each round, so that each scan is news.
    std::string number = std::to_string(i);
    number.insert(0, 16 - number.size(), '1');
    const auto sent = Clock::now();
    bed.Scan("oms20 " + number + " ИВАНОВ|ИВАН|ИВАНОВИЧ 1 1977-10-25 never");
    figures.scanToPage.push_back(Ms(AwaitData(*page, number) - sent));
  }
}

void MeasurePageOpen(Bed& bed, int rounds, Pauses& pauses, Figures& figures) {
  bed.Insert(kTwoCards[0][0]);
  std::this_thread::sleep_for(5500ms);  // until the last scan has gone stale
  for (int i = 0; i < rounds; ++i) {
    pauses.Between(100ms, 1000ms);
    const auto opened = Clock::now();
    WsPage page(bed.Port());
    if (!page.Open()) {
      Fail("the page did not open: " + page.Answer());
    }
    page.SendText(R"({"type":"readers"})");
    if (!page.ReadMessage(kMessageWait)) {
      Fail("the page had no readers message");
    }
    figures.openToReaders.push_back(Ms(Clock::now() - opened));
    figures.openToData.push_back(Ms(AwaitData(page, kTwoCards[0][1]) - opened));
  }
  bed.Remove();
}

void MeasureIdle(Bed& bed, std::chrono::seconds watch, Figures& figures) {
  std::this_thread::sleep_for(3s);  // past the start-up
  const int pid = bed.Pid();
  const double cpu = CpuSeconds(pid);
  const auto before = ThreadContextSwitches(pid);
  std::this_thread::sleep_for(watch);
  const auto after = ThreadContextSwitches(pid);
  const auto seconds = static_cast<double>(watch.count());
  figures.idleCpuPercent = (CpuSeconds(pid) - cpu) / seconds * 100;
  long total = 0;
  for (const auto& [thread, switches] : after) {
    const auto was = before.find(thread);
    const long woke = switches - (was == before.end() ? 0 : was->second);
    total += woke;
    if (woke > 0) {
      figures.idleWakeUpsByThread.push_back(static_cast<double>(woke) / seconds);
    }
  }
  figures.idleWakeUps = static_cast<double>(total) / seconds;
}

Figures Measure(const std::string& program, int rounds, std::chrono::seconds idle) {
  Figures figures;
  Pauses pauses;
  {
    Bed bed(program);
    MeasureIdle(bed, idle, figures);
  }
  Bed bed(program);
  MeasureCards(bed, rounds, pauses, figures);
  MeasureScans(bed, rounds, pauses, figures);
  MeasurePageOpen(bed, rounds, pauses, figures);
  return figures;
}

void Print(const std::string& build, const Figures& f, bool budgets) {
  std::printf("\n%s (%zu rounds)\n", build.c_str(), f.cardToPage.size());
  const auto figure = [&](const std::string& name, double value, const std::string& unit,
                          double budget) {
    if (budgets) {
      Report(name, value, unit, budget);
    } else {
      Info(name, value, unit);
    }
  };
  figure("card in -> data message, median", Median(f.cardToPage) / 1000, "s", 0.3);
  figure("card in -> data message, max", Max(f.cardToPage) / 1000, "s", 0.6);
  Info("  pcscd's own detection, median", Median(f.pcscdDetection) / 1000, "s");
  Info("  pcscd's own detection, max", Max(f.pcscdDetection) / 1000, "s");
  figure("scan's last byte -> data message, median", Median(f.scanToPage) / 1000, "s", 0.6);
  figure("scan's last byte -> data message, max", Max(f.scanToPage) / 1000, "s", 0.6);
  figure("page open -> readers message, median", Median(f.openToReaders), "ms", 50);
  Info("page open -> readers message, max", Max(f.openToReaders), "ms");
  figure("page open -> data message, median", Median(f.openToData), "ms", 50);
  Info("page open -> data message, max", Max(f.openToData), "ms");
  figure("idle CPU, no card, no page", f.idleCpuPercent, "%", 0.02);
  figure("idle wake-ups, no card, no page", f.idleWakeUps, "per s", 5);
  for (std::size_t i = 0; i < f.idleWakeUpsByThread.size(); ++i) {
    Info("  a thread's share", f.idleWakeUpsByThread[i], "per s");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  std::string baseline;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--baseline" && i + 1 < argc) {
      baseline = argv[++i];
    } else {
      std::fprintf(stderr, "usage: events_bench [--rounds N] [--baseline PATH]\n");
      return 2;
    }
  }
  if (const std::string why = PrivatePcscd::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "events_bench needs a private pcscd: %s\n", why.c_str());
    return 2;
  }
  constexpr auto kIdle = 20s;
  try {
    // The builds take turns at the machine, the earlier one first.
    std::optional<Figures> before;
    if (!baseline.empty()) {
      before = Measure(baseline, rounds, kIdle);
    }
    const Figures now = Measure(TAVRO_MIX_CONSOLE_PATH, rounds, kIdle);
    if (before) {
      Print("earlier build: " + baseline, *before, false);
    }
    Print("this build", now, true);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 2;
  }
  return OverBudget() ? 1 : 0;
}

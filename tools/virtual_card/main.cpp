// A policy card in a virtual reader of pcscd (through vsmartcard's vpcd
// driver), for tests and demonstrations.
#include <array>
#include <charconv>
#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "card.hpp"
#include "card_file.hpp"
#include "vpcd_link.hpp"

namespace {

using namespace tavro;
using namespace tavro::tools;
using namespace std::chrono_literals;

constexpr const char* kUsage =
    R"(Usage: virtual_card [--host ADDRESS] [--port0 PORT] [--port1 PORT] [--trace]

Puts policy cards into the two virtual readers of vsmartcard's vpcd driver,
which pcscd loads ("Virtual PCD 00 00" and "Virtual PCD 00 01"). Type
commands, one per line; each is answered with "ok" once done, or with
"error: ...", on standard output.

  insert READER FILE [protocol=0|1] [delay=MS] [fail=N] [final=HEX] [pull=N]
                  put the card that a card file (tests/data/cards/*.card)
                  describes into reader 0 or 1; "ok" once the reader has
                  powered it on. The reader must be empty: pcscd has to see
                  it so between two cards, or it takes the second for the
                  first and never powers it on.
      protocol=P  the card offers T=0 (the default) or T=1 in its answer
                  to reset
      delay=MS    answer each APDU after MS milliseconds (a slow card)
      fail=N      answer the N-th APDU since power-on, or since the SELECT
                  that starts the card's own sequence, with 6F 00
      final=HEX   an RK or KZNO card answers its final READ RECORD with
                  these status bytes instead of the record, e.g. final=6A83
      pull=N      the card is pulled out right after its answer to the N-th
                  APDU since it went in; insert the next card at once
  insert READER unknown [protocol=0|1] [delay=MS] [fail=N] [pull=N]
                  a card of no known type: 6A 82 to every SELECT, 6D 00 to
                  anything else
  remove READER   take the card out of the reader; "ok" once the reader has
                  noticed
  sequence        "ok" when every card so far saw its reading sequences
                  whole, one after the other; an error with the count of
                  commands that broke into the middle of one (another
                  reader's, say), each told on standard error as it came
  quit            take the cards out and end (also at the end of the input)

A card forgets what was selected whenever the reader powers it off, on or
resets it; pcscd powers an idle card off after a moment. When the reader goes
away (pcscd stops), its card is out; insert it again once pcscd is back.

Options:
  --host ADDRESS  where vpcd listens (default 127.0.0.1)
  --port0 PORT    the port of reader 0 (default 35963)
  --port1 PORT    the port of reader 1 (default 35964)
  --trace         show every message to and from the readers on standard
                  error, with the milliseconds of a steady clock
  --help          this text
)";

// How long pcscd may take to notice a card: it looks about every 0.4 s.
constexpr auto kPowerOnTimeout = 10s;

template <typename T>
bool ParseNumber(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool ParseStatus(std::string_view hex, std::array<std::uint8_t, 2>& status) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
  if (hex.size() != 4 || error != std::errc() || end != hex.data() + hex.size()) {
    return false;
  }
  status = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  return true;
}

class Readers {
 public:
  Readers(std::string host, std::array<std::uint16_t, 2> ports, bool trace)
      : host_(std::move(host)), ports_(ports), trace_(trace) {}

  model::Status Insert(std::istringstream& in) {
    std::string reader;
    std::string what;
    in >> reader >> what;
    auto index = Index(reader);
    if (!index) {
      return std::unexpected(index.error());
    }
    if (what.empty()) {
      return model::Fail(
          "usage: insert READER FILE|unknown [protocol=0|1] [delay=MS] [fail=N] [final=HEX] "
          "[pull=N]");
    }
    Faults faults;
    unsigned delay = 0;
    unsigned pullAfter = 0;
    Bytes atr(kAtrT0.begin(), kAtrT0.end());
    for (std::string option; in >> option;) {
      const auto equals = option.find('=');
      const std::string_view key = std::string_view(option).substr(0, equals);
      const std::string_view value = equals == std::string::npos
                                         ? std::string_view()
                                         : std::string_view(option).substr(equals + 1);
      bool good = false;
      if (key == "protocol") {
        good = value == "0" || value == "1";
        atr = value == "1" ? Bytes(kAtrT1.begin(), kAtrT1.end()) : atr;
      } else if (key == "delay") {
        good = ParseNumber(value, delay);
      } else if (key == "pull") {
        good = ParseNumber(value, pullAfter) && pullAfter > 0;
      } else if (key == "fail") {
        good = ParseNumber(value, faults.failAt) && faults.failAt > 0;
      } else if (key == "final" && what != "unknown") {
        std::array<std::uint8_t, 2> status{};
        good = ParseStatus(value, status);
        faults.finalStatus = status;
      }
      if (!good) {
        return model::Fail("bad option " + option + " (see --help)");
      }
    }
    std::unique_ptr<Card> card;
    if (what == "unknown") {
      card = MakeUnknownCard(faults);
    } else {
      auto file = ReadCardFile(what);
      if (!file) {
        return std::unexpected(file.error());
      }
      auto made = MakeCard(*file, faults);
      if (!made) {
        return std::unexpected(made.error());
      }
      card = std::move(*made);
    }
    if (links_[*index] && links_[*index]->Connected()) {
      return model::Fail("reader " + reader + " holds a card: remove it first");
    }
    Drop(*index);
    auto link =
        VpcdLink::Insert(host_, ports_[*index], std::move(card), std::move(atr),
                         {std::chrono::milliseconds(delay), pullAfter}, "reader " + reader, trace_);
    if (!link) {
      return std::unexpected(link.error());
    }
    if (auto powered = (*link)->WaitForPowerOn(kPowerOnTimeout); !powered) {
      return std::unexpected(powered.error());  // the card goes out again with `link`
    }
    links_[*index] = std::move(*link);
    return {};
  }

  model::Status Remove(std::istringstream& in) {
    std::string reader;
    in >> reader;
    auto index = Index(reader);
    if (!index) {
      return std::unexpected(index.error());
    }
    if (!links_[*index]) {
      return model::Fail("no card in reader " + reader);
    }
    Drop(*index);
    return {};
  }

  model::Status Sequence() const {
    unsigned count = earlierOutOfSequence_;
    for (const auto& link : links_) {
      count += link ? link->OutOfSequence() : 0;
    }
    if (count == 0) {
      return {};
    }
    return model::Fail(std::to_string(count) +
                       " commands came out of a card's reading sequence (see standard error)");
  }

 private:
  // Takes the card out, keeping its count.
  void Drop(std::size_t index) {
    if (links_[index]) {
      earlierOutOfSequence_ += links_[index]->OutOfSequence();
      links_[index].reset();
    }
  }

  static model::Result<std::size_t> Index(const std::string& reader) {
    if (reader != "0" && reader != "1") {
      return model::Fail("no reader \"" + reader + "\": 0 or 1");
    }
    return static_cast<std::size_t>(reader[0] - '0');
  }

  std::string host_;
  std::array<std::uint16_t, 2> ports_;
  bool trace_;
  std::array<std::unique_ptr<VpcdLink>, 2> links_;
  unsigned earlierOutOfSequence_ = 0;  // of the cards taken out
};

// Runs one command; false ends the program.
bool Run(Readers& readers, const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  model::Status done;
  if (command.empty()) {
    return true;
  } else if (command == "quit") {
    return false;
  } else if (command == "insert") {
    done = readers.Insert(in);
  } else if (command == "remove") {
    done = readers.Remove(in);
  } else if (command == "sequence") {
    done = readers.Sequence();
  } else {
    done = model::Fail("unknown command " + command + " (see --help)");
  }
  std::cout << (done ? "ok" : "error: " + done.error().message) << std::endl;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  // vpcd's own defaults: its reader configuration names 35963, and the
  // second reader of a configuration entry listens on the next port.
  std::array<std::uint16_t, 2> ports = {35963, 35964};
  bool trace = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    const bool hasValue = i + 1 < argc;
    if (arg == "--trace") {
      trace = true;
    } else if (arg == "--host" && hasValue) {
      host = argv[++i];
    } else if ((arg == "--port0" || arg == "--port1") && hasValue &&
               ParseNumber(std::string_view(argv[i + 1]), ports[arg == "--port1"])) {
      ++i;
    } else {
      std::cerr << "virtual_card: bad argument " << arg << "\n" << kUsage;
      return 2;
    }
  }
  Readers readers(host, ports, trace);
  std::string line;
  while (std::getline(std::cin, line) && Run(readers, line)) {
  }
  return 0;
}

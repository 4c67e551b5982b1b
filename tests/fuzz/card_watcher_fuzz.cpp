// The card watcher against a PC/SC whose answers are the input: contexts
// that fail, reader lists that change, waits that time out, fail, or fill
// any state words. Checks that every wait is given the listed readers and
// the reader list's own entry, each with the state the last wait found (a
// wait given anything else ends at once, and the watcher would spin), that
// a change is told exactly when what a page can see differs, and that the
// watch ends with its input.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>

#include "card_reader/card_watcher.hpp"
#include "card_reader/pcsc.hpp"
#include "fuzz_check.hpp"
#include "log/log.hpp"

namespace {

using namespace tavro;
using card_reader::pcsc::ReaderState;
namespace pcsc = card_reader::pcsc;

class FuzzedPcsc final : public pcsc::Api {
 public:
  explicit FuzzedPcsc(std::span<const std::uint8_t> input) : input_(input) {}

  std::stop_source end;
  int changes = 0;  // told by the watcher
  int expectedChanges = 0;

  model::Result<pcsc::ContextHandle> EstablishContext() override {
    FUZZ_CHECK(!open_);
    if (input_.empty()) {
      end.request_stop();
      return model::Fail("8010001d: Service not available.");
    }
    if (Next() % 4 == 0) {
      return model::Fail("8010001d: Service not available.");
    }
    open_ = true;
    found_.clear();  // a new context's waits start unaware
    return ++handle_;
  }

  model::Status ReleaseContext(pcsc::ContextHandle context) override {
    FUZZ_CHECK(open_ && context == handle_);
    open_ = false;
    return {};
  }

  model::Result<std::vector<std::string>> ListReaders(pcsc::ContextHandle context) override {
    FUZZ_CHECK(open_ && context == handle_);
    listed_ = readers_;
    // A reader that has gone and comes back starts unaware.
    std::erase_if(found_, [&](const auto& entry) {
      return entry.first != pcsc::kPnpNotification &&
             std::ranges::find(listed_, entry.first) == listed_.end();
    });
    if (readers_.empty()) {
      return model::Fail("8010002e: Cannot find a smart card reader.");
    }
    return readers_;
  }

  model::Result<pcsc::Connection> Connect(pcsc::ContextHandle, const std::string&) override {
    FUZZ_CHECK(false);
    return model::Fail("");
  }
  model::Result<std::size_t> Transmit(pcsc::CardHandle, pcsc::Protocol,
                                      std::span<const std::uint8_t>,
                                      std::span<std::uint8_t>) override {
    FUZZ_CHECK(false);
    return model::Fail("");
  }
  model::Status Disconnect(pcsc::CardHandle) override {
    FUZZ_CHECK(false);
    return model::Fail("");
  }
  model::Result<pcsc::Begun> BeginTransaction(pcsc::CardHandle) override {
    FUZZ_CHECK(false);
    return model::Fail("");
  }
  model::Status EndTransaction(pcsc::CardHandle) override {
    FUZZ_CHECK(false);
    return model::Fail("");
  }

  model::Result<bool> GetStatusChange(pcsc::ContextHandle context, std::chrono::milliseconds,
                                      std::span<ReaderState> states) override {
    FUZZ_CHECK(open_ && context == handle_);
    // The last listing's readers, then the list's own entry.
    FUZZ_CHECK(states.size() == listed_.size() + 1);
    for (std::size_t i = 0; i < listed_.size(); ++i) {
      FUZZ_CHECK(states[i].reader == listed_[i]);
    }
    FUZZ_CHECK(states.back().reader == pcsc::kPnpNotification);
    // Each with what the last wait found of it, or unaware.
    for (const ReaderState& state : states) {
      const auto found = found_.find(state.reader);
      FUZZ_CHECK(state.currentState ==
                 (found == found_.end() ? pcsc::kStateUnaware : found->second));
    }
    FUZZ_CHECK(changes == expectedChanges);
    if (input_.empty()) {
      end.request_stop();
      return false;
    }
    switch (Next() % 4) {
      case 0:
        return false;  // the time ran out
      case 1:
        return model::Fail("80100017: Reader unavailable.");
      case 2: {
        // Readers plugged in or out: the list's entry counts them.
        readers_.clear();
        for (std::uint8_t n = Next() % 4; n > 0; --n) {
          const std::string name = "Reader " + std::to_string(Next() % 6);
          if (std::ranges::find(readers_, name) == readers_.end()) {  // PC/SC lists a name once
            readers_.push_back(name);
          }
        }
        states.back().eventState = (++plugged_ << 16) | pcsc::kStateChanged;
        break;
      }
      default:
        for (ReaderState& state : states) {
          std::uint32_t word = 0;
          for (int byte = 0; byte < 4; ++byte) {
            word = (word << 8) | Next();
          }
          state.eventState = word;
        }
    }
    for (ReaderState& state : states) {
      if (state.eventState == 0) {
        state.eventState = state.currentState;  // not filled: as it was
      }
    }
    Learn(states);
    return true;
  }

  model::Status Cancel(pcsc::ContextHandle) override { return {}; }

 private:
  std::uint8_t Next() {
    if (input_.empty()) {
      return 0;
    }
    const std::uint8_t byte = input_[0];
    input_ = input_.subspan(1);
    return byte;
  }

  // What the watcher should make of a wait that returns these states.
  void Learn(std::span<const ReaderState> states) {
    const bool anyChange = [&] {
      for (const ReaderState& state : states) {
        if ((state.eventState & ~pcsc::kStateChanged) != state.currentState) {
          return true;
        }
      }
      return false;
    }();
    if (!anyChange) {
      return;  // the watcher gives up on this context
    }
    std::map<std::string, std::uint32_t> seen;
    for (const ReaderState& state : states) {
      seen[state.reader] = state.eventState & card_reader::kStateThatMatters;
      found_[state.reader] = state.eventState & ~pcsc::kStateChanged;
    }
    if (seen != seen_) {
      ++expectedChanges;
    }
    seen_ = std::move(seen);
  }

  std::span<const std::uint8_t> input_;
  std::vector<std::string> readers_ = {"Reader 0"};
  std::vector<std::string> listed_;
  std::map<std::string, std::uint32_t> found_;  // kept across contexts, as the watcher keeps them
  std::map<std::string, std::uint32_t> seen_;
  std::uint32_t plugged_ = 0;
  bool open_ = false;
  pcsc::ContextHandle handle_ = 100;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    log::SetSink(std::make_shared<spdlog::sinks::null_sink_mt>());
    return true;
  }();
  (void)quiet;
  FuzzedPcsc pcsc({data, size});
  card_reader::CardWatcher watcher(pcsc, [](std::stop_token, std::chrono::milliseconds) {});
  watcher.Run(pcsc.end.get_token(), [&] { ++pcsc.changes; });
  FUZZ_CHECK(pcsc.changes == pcsc.expectedChanges);
  return 0;
}

#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "card_reader/card_type/card_type.hpp"
#include "card_reader/pcsc.hpp"
#include "card_reader/pcsc_card.hpp"
#include "os/steady_time.hpp"

namespace tavro::card_reader {

// How long a read or a probe waits for a card that another program holds in
// a transaction of its own before it gives up: a read of ours takes some
// tens of milliseconds, so a card held longer is in a long job (a signing
// tool's, say), and the page is better told so than kept waiting.
inline constexpr std::chrono::milliseconds kCardInUseWait{3000};

// What such a read answers, on to the page.
inline constexpr std::string_view CARD_IN_USE_ERROR =
    "The card is in use by another program; try again when it is done";

// The process's PC/SC context, made on first need and renewed after a failed
// listing or connect, and the one lock under which every PC/SC operation
// runs, so that the calls of one operation never interleave with another's.
// The operations here take no lock; the handler holds it around them.
//
// A card read is one PC/SC transaction, so that no other program's commands
// reach the card between two of ours. Connecting and beginning the
// transaction wait, in PC/SC, for as long as another program holds one on
// the card (pcscd holds every connect to the reader meanwhile; Windows holds
// the begin), and neither wait can be cut short. So they run on a waiter
// thread of the context's own, and the operation waits for them at most
// kCardInUseWait. Past that, the waiter keeps the context and the card, lets
// them go once PC/SC answers and ends; the operation fails with
// CARD_IN_USE_ERROR, and the next one works on a new context and a new
// waiter. Until then, operations on that reader fail so at once: one thread
// at most waits for each reader.
class PcscContext {
 public:
  // `time`: the clock and the pause through which an operation waits for
  // the waiter.
  PcscContext(pcsc::Api& api, os::SteadyTime time);
  // Ends the waiter and waits for it (one still waiting in PC/SC for a
  // held card ends on its own once PC/SC answers), then releases the
  // context.
  ~PcscContext();
  PcscContext(const PcscContext&) = delete;
  PcscContext& operator=(const PcscContext&) = delete;

  // Establishes the context unless there is one.
  model::Status createContext();
  // Releases and forgets the context (a failed release is ignored), then
  // establishes a new one.
  model::Status updateContext();
  // Releases the context if there is one.
  void releaseContext() { context_.reset(); }
  bool HasContext() const { return context_.has_value(); }

  // The reader names, in the system's order; a failed listing renews the
  // context and is tried once more.
  model::Result<std::vector<std::string>> listReaders();
  // Connects to the card in `reader`; any failure, a reader without a card
  // included, renews the context and is tried once more. CARD_IN_USE_ERROR
  // when another program holds the card (see CardInUse).
  model::Result<PcscCard> connectCard(const std::string& reader);
  // Reads the card in `reader` (card_type::ReadCard), the type that read
  // the last card first, in one transaction. A card reset or taken out
  // since it was connected is connected and read once more.
  model::Result<card_type::CardDataMap> getData(const std::string& reader);
  // Whether the last connectCard or getData failed because another program
  // holds the card.
  bool CardInUse() const { return inUse_; }

  std::mutex& Lock() { return lock_; }

 private:
  // Releases the context it holds when it goes, unless handed on.
  class Owner {
   public:
    Owner(pcsc::Api& api, pcsc::ContextHandle handle) : api_(api), handle_(handle) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() {
      if (owned_) {
        (void)api_.ReleaseContext(handle_);
      }
    }
    pcsc::ContextHandle get() const { return handle_; }
    // Gives up the context to another owner.
    pcsc::ContextHandle HandOn() {
      owned_ = false;
      return handle_;
    }

   private:
    pcsc::Api& api_;
    const pcsc::ContextHandle handle_;
    bool owned_ = true;
  };

  struct Waiter;
  struct Connected {
    PcscCard card;
    pcsc::Begun begun;  // kBegun too when no transaction was asked for
  };

  // Connects to `reader` (and begins a transaction when `begin`) on the
  // waiter, waiting for it until `deadline`.
  model::Result<Connected> connectOnWaiter(const std::string& reader, bool begin,
                                           std::chrono::steady_clock::time_point deadline);
  // connectOnWaiter, renewing the context and trying once more on a failure
  // other than the card in use.
  model::Result<Connected> connect(const std::string& reader, bool begin,
                                   std::chrono::steady_clock::time_point deadline);

  pcsc::Api& api_;
  const os::SteadyTime time_;
  std::optional<Owner> context_;
  std::string lastCardType_;
  bool inUse_ = false;
  std::shared_ptr<Waiter> waiter_;  // shared with the waiter's thread
  // Waiters given up on, each still waiting for its reader's card.
  std::vector<std::shared_ptr<Waiter>> abandoned_;
  std::mutex lock_;
};

}  // namespace tavro::card_reader

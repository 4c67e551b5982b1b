#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "card_reader/card_type/card_type.hpp"
#include "card_reader/pcsc.hpp"
#include "card_reader/pcsc_card.hpp"

namespace tavro::card_reader {

// The process's PC/SC context, made on first need and renewed after a failed
// listing or connect, and the one lock under which every PC/SC operation
// runs, so that a card type's commands reach the card with none in between.
// The operations here take no lock; the handler holds it around them.
class PcscContext {
 public:
  explicit PcscContext(pcsc::Api& api) : api_(api) {}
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
  // included, renews the context and is tried once more.
  model::Result<PcscCard> connectCard(const std::string& reader);
  // Reads the card in `reader` (card_type::ReadCard), the type that read
  // the last card first.
  model::Result<card_type::CardDataMap> getData(const std::string& reader);

  std::mutex& Lock() { return lock_; }

 private:
  // Releases the context it holds when it goes.
  class Owner {
   public:
    Owner(pcsc::Api& api, pcsc::ContextHandle handle) : api_(api), handle_(handle) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() { (void)api_.ReleaseContext(handle_); }
    pcsc::ContextHandle get() const { return handle_; }

   private:
    pcsc::Api& api_;
    const pcsc::ContextHandle handle_;
  };

  pcsc::Api& api_;
  std::optional<Owner> context_;
  std::string lastCardType_;
  std::mutex lock_;
};

}  // namespace tavro::card_reader

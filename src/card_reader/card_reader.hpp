#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/handler.hpp"
#include "card_reader/card_type/card_type.hpp"
#include "card_reader/pcsc.hpp"

namespace tavro::card_reader {

// Room for the longest response a card may give (extended length).
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 65548;

// A card connected in a reader. It is disconnected, and left as it is (not
// reset, powered down or ejected), when its owner goes: no card stays
// connected past the operation that connected it.
class PcscCard final : public card_type::CardConnection {
 public:
  PcscCard(pcsc::Api& api, pcsc::Connection connection) : api_(&api), connection_(connection) {}
  PcscCard(PcscCard&& other) noexcept
      : api_(other.api_), connection_(std::exchange(other.connection_, std::nullopt)) {}
  PcscCard& operator=(PcscCard&&) = delete;
  PcscCard(const PcscCard&) = delete;
  PcscCard& operator=(const PcscCard&) = delete;
  ~PcscCard() { disconnectCard(); }

  // Sends one command with the active protocol's control structure.
  model::Result<card_type::Bytes> Transmit(std::span<const std::uint8_t> command) override;

  // SCardDisconnect with SCARD_LEAVE_CARD; its result does not matter.
  void disconnectCard();

 private:
  pcsc::Api* api_;
  std::optional<pcsc::Connection> connection_;
};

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
  // Reads the card in `reader` with the first card type whose commands
  // succeed. The type that read the last card is tried first: the same card
  // is read again and again while it sits in the reader, and every type
  // tried before the right one costs an exchange with the card.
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

// The process's context on the system's PC/SC library, which is bound on
// the first call: at program start, when the handler is made. A missing
// library ends the program with a fatal log entry.
PcscContext& ProcessContext();

// The card reader's operations on the context, without the lock.
class CardReaderReceiver {
 public:
  explicit CardReaderReceiver(PcscContext& context = ProcessContext()) : context_(context) {}

  model::Result<std::vector<std::string>> GetReaders() { return context_.listReaders(); }
  // Whether a card in `reader` can be connected to at this moment.
  bool CheckCardExist(const std::string& reader);
  // The card data of the card in the first listed reader; "Card read data
  // error" when there is no reader or that card can't be read.
  model::Result<card_type::CardDataMap> GetData();
  void Destroy() { context_.releaseContext(); }

 private:
  PcscContext& context_;
};

// The Handler of the card reader deliverables. Each operation holds the
// context's lock from start to end.
class CardReaderHandler final : public api::Handler {
 public:
  explicit CardReaderHandler(PcscContext& context = ProcessContext()) : context_(context) {}

  void Destroy() override;
  model::Result<model::Policy> GetData() override;
  model::Result<std::vector<model::Reader>> GetReaders() override;
  // Nothing to set up: the context is made on first need.
  void Init(model::config::DeviceConfig config) override;

 private:
  PcscContext& context_;
};

}  // namespace tavro::card_reader

#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "card_reader/card_type/card_type.hpp"
#include "card_reader/pcsc.hpp"

namespace tavro::card_reader {

// Room for the longest response a card may give (extended length).
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 65548;

// A card connected in a reader, and the transaction begun on it if there is
// one. When its owner goes, the transaction is ended and then the card is
// disconnected, both leaving the card as it is (not reset, powered down or
// ejected): no card stays connected, nor held from other programs, past the
// operation that connected it.
class PcscCard final : public card_type::CardConnection {
 public:
  PcscCard(pcsc::Api& api, pcsc::Connection connection, bool transaction = false)
      : api_(&api), connection_(connection), transaction_(transaction) {}
  PcscCard(PcscCard&& other) noexcept
      : api_(other.api_),
        connection_(std::exchange(other.connection_, std::nullopt)),
        transaction_(std::exchange(other.transaction_, false)) {}
  PcscCard& operator=(PcscCard&&) = delete;
  PcscCard(const PcscCard&) = delete;
  PcscCard& operator=(const PcscCard&) = delete;
  ~PcscCard() { disconnectCard(); }

  // Sends one command with the active protocol's control structure.
  model::Result<card_type::Bytes> Transmit(std::span<const std::uint8_t> command) override;

  bool InTransaction() const { return transaction_; }

  // SCardEndTransaction if one was begun, then SCardDisconnect, both with
  // SCARD_LEAVE_CARD; their results do not matter.
  void disconnectCard();

 private:
  pcsc::Api* api_;
  std::optional<pcsc::Connection> connection_;
  bool transaction_;
};

}  // namespace tavro::card_reader

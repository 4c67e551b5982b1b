#pragma once

#include <cstddef>
#include <optional>
#include <utility>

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

}  // namespace tavro::card_reader

#include "card_reader/pcsc_card.hpp"

#include <algorithm>
#include <memory>
#include <string>

namespace tavro::card_reader {

model::Result<card_type::Bytes> PcscCard::Transmit(std::span<const std::uint8_t> command) {
  if (!connection_) {
    return model::Fail("the card is not connected");
  }
  const auto protocol = static_cast<pcsc::Protocol>(connection_->protocol);
  if (protocol != pcsc::Protocol::T0 && protocol != pcsc::Protocol::T1) {
    return model::Fail("the card speaks protocol " + std::to_string(connection_->protocol) +
                       ", neither T=0 nor T=1");
  }
  // Not cleared first: only the bytes the card sent are read from it.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(RECEIVE_BUFFER_SIZE);
  const auto received = api_->Transmit(connection_->card, protocol, command,
                                       std::span(buffer.get(), RECEIVE_BUFFER_SIZE));
  if (!received) {
    return std::unexpected(received.error());
  }
  return card_type::Bytes(buffer.get(), buffer.get() + std::min(*received, RECEIVE_BUFFER_SIZE));
}

void PcscCard::disconnectCard() {
  if (connection_) {
    if (transaction_) {
      (void)api_->EndTransaction(connection_->card);
      transaction_ = false;
    }
    (void)api_->Disconnect(connection_->card);
    connection_.reset();
  }
}

}  // namespace tavro::card_reader

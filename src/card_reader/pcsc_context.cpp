#include "card_reader/pcsc_context.hpp"

#include <utility>

namespace tavro::card_reader {

model::Status PcscContext::createContext() {
  if (context_) {
    return {};
  }
  auto handle = api_.EstablishContext();
  if (!handle) {
    return std::unexpected(std::move(handle.error()));
  }
  context_.emplace(api_, *handle);
  return {};
}

model::Status PcscContext::updateContext() {
  context_.reset();
  return createContext();
}

model::Result<std::vector<std::string>> PcscContext::listReaders() {
  if (auto created = createContext(); !created) {
    return std::unexpected(std::move(created.error()));
  }
  auto names = api_.ListReaders(context_->get());
  if (names) {
    return names;
  }
  if (auto renewed = updateContext(); !renewed) {
    return std::unexpected(std::move(renewed.error()));
  }
  return api_.ListReaders(context_->get());
}

model::Result<PcscCard> PcscContext::connectCard(const std::string& reader) {
  // A renewal during an earlier probe may have left no context.
  if (auto created = createContext(); !created) {
    return std::unexpected(std::move(created.error()));
  }
  auto connection = api_.Connect(context_->get(), reader);
  if (!connection) {
    if (auto renewed = updateContext(); !renewed) {
      return std::unexpected(std::move(renewed.error()));
    }
    connection = api_.Connect(context_->get(), reader);
    if (!connection) {
      return std::unexpected(std::move(connection.error()));
    }
  }
  return PcscCard(api_, *connection);
}

model::Result<card_type::CardDataMap> PcscContext::getData(const std::string& reader) {
  auto card = connectCard(reader);
  if (!card) {
    return std::unexpected(std::move(card.error()));
  }
  // The card is disconnected when `card` goes, on every way out.
  return card_type::ReadCard(*card, lastCardType_);
}

}  // namespace tavro::card_reader

#include "card_reader/card_reader.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "log/log.hpp"

namespace tavro::card_reader {
namespace {

constexpr char kDevice[] = "CARD_READER";
// Every card carries a policy of this form, whatever its type.
constexpr char kPolicyType[] = "OMS20";

}  // namespace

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
    (void)api_->Disconnect(connection_->card);
    connection_.reset();
  }
}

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
  const auto& handlers = card_type::CardTypeHandlers();
  std::vector<std::pair<std::string, const card_type::CardTypeHandler*>> order(handlers.begin(),
                                                                               handlers.end());
  const auto last = std::ranges::find(order, lastCardType_, [](const auto& e) { return e.first; });
  if (last != order.end()) {
    std::ranges::rotate(order.begin(), last, last + 1);
  }
  model::Error error;
  for (const auto& [name, handler] : order) {
    auto data = handler->GetData(*card);
    if (data) {
      lastCardType_ = name;
      return card_type::CardDataMap{{name, std::move(*data)}};
    }
    error = std::move(data.error());
  }
  return std::unexpected(std::move(error));
}

PcscContext& ProcessContext() {
  // Never destroyed: request threads may use it until the process ends.
  static PcscContext* const context = [] {
    auto api = pcsc::LoadSystemApi();
    if (!api) {
      log::Fatal("PC/SC library error: " + api.error().message);
    }
    return new PcscContext(**api);
  }();
  return *context;
}

bool CardReaderReceiver::CheckCardExist(const std::string& reader) {
  // Connecting is the probe; the card is disconnected again at once.
  return context_.connectCard(reader).has_value();
}

model::Result<card_type::CardDataMap> CardReaderReceiver::GetData() {
  if (auto created = context_.createContext(); !created) {
    return std::unexpected(std::move(created.error()));
  }
  auto names = context_.listReaders();
  if (!names) {
    return std::unexpected(std::move(names.error()));
  }
  if (!names->empty()) {
    auto data = context_.getData(names->front());
    if (data) {
      return data;
    }
  }
  // Why the first reader could not be read is not told: no card, or a card
  // of no known type, look the same to the page.
  return model::Fail(std::string(card_type::CARD_READ_DATA_ERROR));
}

void CardReaderHandler::Destroy() {
  std::lock_guard lock(context_.Lock());
  CardReaderReceiver(context_).Destroy();
}

model::Result<model::Policy> CardReaderHandler::GetData() {
  std::lock_guard lock(context_.Lock());
  auto data = CardReaderReceiver(context_).GetData();
  if (!data) {
    return std::unexpected(std::move(data.error()));
  }
  auto policy = card_type::Decode(*data);
  if (!policy) {
    return std::unexpected(std::move(policy.error()));
  }
  policy->Device = kDevice;
  policy->Type = kPolicyType;
  return policy;
}

model::Result<std::vector<model::Reader>> CardReaderHandler::GetReaders() {
  std::lock_guard lock(context_.Lock());
  CardReaderReceiver receiver(context_);
  auto names = receiver.GetReaders();
  if (!names) {
    return std::unexpected(std::move(names.error()));
  }
  std::vector<model::Reader> readers;
  readers.reserve(names->size());
  for (auto& name : *names) {
    const bool card = receiver.CheckCardExist(name);
    readers.push_back({std::move(name), card});
  }
  return readers;
}

void CardReaderHandler::Init(model::config::DeviceConfig) {}

}  // namespace tavro::card_reader

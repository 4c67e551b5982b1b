#include "card_reader/card_reader.hpp"

#include <utility>

namespace tavro::card_reader {
namespace {

constexpr char kDevice[] = "CARD_READER";
// Every card carries a policy of this form, whatever its type.
constexpr char kPolicyType[] = "OMS20";

}  // namespace

bool CardReaderReceiver::CheckCardExist(const std::string& reader) {
  // Connecting is the probe; the card is disconnected again at once. A card
  // that another program holds is there all the same.
  return context_.connectCard(reader).has_value() || context_.CardInUse();
}

model::Result<card_type::CardDataMap> CardReaderReceiver::GetData() {
  if (auto created = context_.createContext(); !created) {
    return std::unexpected(std::move(created.error()));
  }
  auto names = context_.listReaders();
  if (!names) {
    return std::unexpected(std::move(names.error()));
  }
  // The first reader first, and so alone when it holds a policy card; the
  // others in turn when it does not (a built-in reader, or a virtual smart
  // card, listed before the reader that holds the policy).
  for (const std::string& reader : *names) {
    auto data = context_.getData(reader);
    if (data) {
      return data;
    }
    // The page can do something about this one: wait for the other program.
    if (context_.CardInUse()) {
      return data;
    }
  }
  // Why no reader could be read is not told: no card, or a card of no known
  // type, look the same to the page.
  return model::Fail(std::string(card_type::CARD_READ_DATA_ERROR));
}

void CardReaderHandler::Destroy() {
  watcher_.Stop();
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

void CardReaderHandler::Subscribe(std::function<void()> changed) {
  watcher_.Start(std::move(changed));
}

}  // namespace tavro::card_reader

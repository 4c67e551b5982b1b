#pragma once

#include <string>
#include <vector>

#include "api/change_feed.hpp"
#include "api/handler.hpp"
#include "card_reader/card_type/card_type.hpp"
#include "card_reader/card_watcher.hpp"
#include "card_reader/pcsc_context.hpp"

namespace tavro::card_reader {

// The card reader's operations on the context, without the lock.
class CardReaderReceiver {
 public:
  explicit CardReaderReceiver(PcscContext& context) : context_(context) {}

  model::Result<std::vector<std::string>> GetReaders() { return context_.listReaders(); }
  // Whether a card in `reader` can be connected to at this moment.
  bool CheckCardExist(const std::string& reader);
  // The card data of the first listed reader whose card reads, tried in
  // listed order; "Card read data error" when there is no reader or none
  // reads, CARD_IN_USE_ERROR as soon as another program holds a card.
  model::Result<card_type::CardDataMap> GetData();
  void Destroy() { context_.releaseContext(); }

 private:
  PcscContext& context_;
};

// The Handler of the card reader deliverables. Each operation holds the
// context's lock from start to end. Its changes come from `watcher`, which
// runs only once subscribed to.
class CardReaderHandler final : public api::Handler, public api::ChangeFeed {
 public:
  CardReaderHandler(PcscContext& context, CardWatcher& watcher)
      : context_(context), watcher_(watcher) {}

  // Ends the watch, then releases the context.
  void Destroy() override;
  model::Result<model::Policy> GetData() override;
  model::Result<std::vector<model::Reader>> GetReaders() override;
  // Nothing to set up: the context is made on first need.
  void Init(model::config::DeviceConfig config) override;
  // Starts the watcher.
  void Subscribe(std::function<void()> changed) override;

 private:
  PcscContext& context_;
  CardWatcher& watcher_;
};

}  // namespace tavro::card_reader

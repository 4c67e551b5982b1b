#include "websocket/push.hpp"

#include <string>
#include <vector>

#include "log/log.hpp"
#include "model/json_text.hpp"
#include "model/messages.hpp"
#include "websocket/ticker.hpp"

namespace tavro::websocket {

Push::Push(api::Handler& handler, os::SteadyTime time)
    : handler_(handler), time_(std::move(time)) {}

void Push::addConnection(std::shared_ptr<Sender> connection) {
  std::lock_guard lock(mutex_);
  Sender* const key = connection.get();
  connectionMap_[key] = Subscription{std::move(connection), {}};
}

std::size_t Push::Subscribers() const {
  std::lock_guard lock(mutex_);
  return connectionMap_.size();
}

void Push::sendMessageIfNecessary() {
  std::lock_guard lock(mutex_);
  // Nobody reads a page once it has subscribed, so its leaving shows only
  // here: otherwise its connection would stay open until the next record,
  // which may be days away, and pages that reload would use up descriptors.
  std::erase_if(connectionMap_, [](auto& entry) {
    if (!entry.second.connection->Gone()) {
      return false;
    }
    entry.second.connection->Close();
    return true;
  });
  if (connectionMap_.empty()) {
    return;  // nobody subscribed: the device is not read
  }
  const auto data = handler_.GetData();
  if (!data || data->IsEmpty()) {
    for (auto& [key, subscription] : connectionMap_) {
      subscription.sent = model::Policy{};
    }
    return;
  }
  std::string text;  // encoded once for every page that needs it
  std::vector<Sender*> removeConnections;
  for (auto& [key, subscription] : connectionMap_) {
    if (subscription.sent == *data) {
      continue;
    }
    subscription.sent = *data;
    if (text.empty()) {
      text = model::json::ToJson(model::CardData{.Data = *data});
      text.push_back('\n');
    }
    if (auto sent = subscription.connection->Send(text); !sent) {
      log::Print("Websocket message send error: " + log::Quote(sent.error().message));
      removeConnections.push_back(key);
    }
  }
  for (Sender* key : removeConnections) {
    const auto connection = std::move(connectionMap_[key].connection);
    connectionMap_.erase(key);
    connection->Close();
  }
}

void Push::RequestPass() {
  {
    std::lock_guard lock(requestMutex_);
    passRequested_ = true;
  }
  requested_.notify_one();
}

void Push::RunRequestedPasses(std::stop_token stop) {
  while (true) {
    {
      std::unique_lock lock(requestMutex_);
      if (!requested_.wait(lock, stop, [this] { return passRequested_; })) {
        return;  // stopped
      }
      passRequested_ = false;
    }
    sendMessageIfNecessary();
  }
}

void Push::StartSendingDataIfNecessary() {
  Ticker ticker(time_, TIMEOUT);
  while (true) {
    ticker.Wait();
    sendMessageIfNecessary();
  }
}

}  // namespace tavro::websocket

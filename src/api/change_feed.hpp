#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace tavro::api {

// How a device tells the WebSocket front that its record or its readers may
// have changed (a card inserted or removed, a reader plugged in, a scan
// stored), so that pages hear of it at once rather than at the next
// periodic pass. A hint only: the front reads the device as always.
class ChangeFeed {
 public:
  // From now on, calls `changed` (from a thread of the device's own, and
  // promptly: it must not block) whenever something may have changed.
  // Called at most once, by the WebSocket front. A device that cannot watch
  // says so in the log; the periodic passes then serve alone.
  virtual void Subscribe(std::function<void()> changed) = 0;

 protected:
  ChangeFeed() = default;
  ChangeFeed(const ChangeFeed&) = default;
  ChangeFeed& operator=(const ChangeFeed&) = default;
  ~ChangeFeed() = default;
};

// The device's end of a feed: subscribed once, told from any thread. Until
// it is subscribed (REST mode: never), a notice goes nowhere.
class ChangeSignal {
 public:
  void Connect(std::function<void()> changed) {
    std::lock_guard lock(mutex_);
    changed_ = std::move(changed);
  }

  void Notify() const {
    std::lock_guard lock(mutex_);
    if (changed_) {
      changed_();
    }
  }

 private:
  mutable std::mutex mutex_;
  std::function<void()> changed_;
};

// Two devices' feeds as one (the card reader and the scanner together).
class JoinedFeeds final : public ChangeFeed {
 public:
  JoinedFeeds(ChangeFeed& first, ChangeFeed& second) : first_(first), second_(second) {}

  void Subscribe(std::function<void()> changed) override {
    first_.Subscribe(changed);
    second_.Subscribe(std::move(changed));
  }

 private:
  ChangeFeed& first_;
  ChangeFeed& second_;
};

}  // namespace tavro::api

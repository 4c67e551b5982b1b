#include "card_reader/card_watcher.hpp"

#include <algorithm>
#include <condition_variable>
#include <vector>

#include "log/log.hpp"

namespace tavro::card_reader {
namespace {

// The entries of a new listing, each with what was known of it; a reader
// not seen before starts unaware, so that the first wait gives its state
// at once. The reader list's own entry comes last.
std::vector<pcsc::ReaderState> Entries(const std::vector<std::string>& names,
                                       const std::vector<pcsc::ReaderState>& before) {
  auto known = [&](const std::string& name) {
    const auto it = std::ranges::find(before, name, &pcsc::ReaderState::reader);
    return it == before.end() ? pcsc::kStateUnaware : it->currentState;
  };
  std::vector<pcsc::ReaderState> entries;
  entries.reserve(names.size() + 1);
  for (const std::string& name : names) {
    entries.push_back({name, known(name), 0});
  }
  entries.push_back({pcsc::kPnpNotification, known(pcsc::kPnpNotification), 0});
  return entries;
}

}  // namespace

void CardWatcher::Start(std::function<void()> changed) {
  std::lock_guard lock(threadMutex_);
  if (stopped_ || thread_.Started()) {
    return;
  }
  auto started = os::JoinedThread::Start(
      [this, changed = std::move(changed)](std::stop_token stop) { Run(stop, changed); },
      os::kSmallThreadStack);
  if (!started) {
    log::Print("Card watcher error: " + log::Quote(started.error().message));
    return;
  }
  thread_ = std::move(*started);
}

void CardWatcher::Stop() {
  std::lock_guard lock(threadMutex_);
  stopped_ = true;
  thread_ = os::JoinedThread();  // stops the old one (which cancels its wait) and waits
}

void CardWatcher::RealPause(std::stop_token stop, std::chrono::milliseconds delay) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, stop, delay, [] { return false; });
}

void CardWatcher::Run(std::stop_token stop, const std::function<void()>& changed) {
  {
    std::lock_guard lock(contextMutex_);
    stopping_ = false;
  }
  // A stop keeps a wait from beginning and ends the one in progress rather
  // than waiting for its timeout. A cancel that comes just before PC/SC has
  // begun the wait is lost, so it is sent again until the wait has ended;
  // unless the stop is asked on the watch's own thread, from within the
  // wait (as a stand-in for PC/SC may), where it ends when the call returns.
  const std::stop_callback cancel(stop, [this] {
    std::unique_lock lock(contextMutex_);
    stopping_ = true;
    if (!waiting_) {
      return;
    }
    (void)api_.Cancel(*context_);
    while (waiter_ != std::this_thread::get_id() &&
           !waitEnded_.wait_for(lock, kCancelAgain, [this] { return !waiting_; })) {
      (void)api_.Cancel(*context_);
    }
  });
  auto retry = kFirstRetry;
  bool reported = false;
  while (!stop.stop_requested()) {
    working_ = false;
    const auto watched = Watch(stop, changed);
    if (stop.stop_requested()) {
      return;
    }
    if (working_) {
      retry = kFirstRetry;
      reported = false;
    }
    if (!watched && !reported) {
      // Once per outage: pcscd may stay away for hours.
      log::Print("Card watcher error: " + log::Quote(watched.error().message));
      reported = true;
    }
    pause_(stop, retry);
    retry = std::min(retry * 2, kLastRetry);
  }
}

model::Status CardWatcher::Watch(std::stop_token stop, const std::function<void()>& changed) {
  auto handle = api_.EstablishContext();
  if (!handle) {
    return std::unexpected(std::move(handle.error()));
  }
  {
    std::lock_guard lock(contextMutex_);
    context_ = *handle;
  }
  struct Release {
    CardWatcher& watcher;
    pcsc::ContextHandle handle;
    ~Release() {
      {
        std::lock_guard lock(watcher.contextMutex_);
        watcher.context_.reset();
      }
      (void)watcher.api_.ReleaseContext(handle);
    }
  } release{*this, *handle};

  std::vector<pcsc::ReaderState> states;
  bool listReaders = true;
  while (!stop.stop_requested()) {
    if (listReaders) {
      // A failed listing (no reader at all, as pcsc-lite says it) leaves the
      // reader list's own entry to watch; a system that is gone fails the
      // wait below.
      auto names = api_.ListReaders(*handle);
      states = Entries(names ? *names : std::vector<std::string>{}, states);
      listReaders = false;
    }
    if (!beginWait()) {
      return {};
    }
    auto waited = api_.GetStatusChange(*handle, kWatchTimeout, states);
    endWait();
    if (!waited) {
      return std::unexpected(std::move(waited.error()));
    }
    if (!*waited) {
      continue;  // nothing changed within the timeout
    }
    // A wait ends when a state differs from what it was given; one that
    // ends without would be asked again at once, without end.
    if (std::ranges::none_of(states, [](const pcsc::ReaderState& state) {
          return (state.eventState & ~pcsc::kStateChanged) != state.currentState;
        })) {
      return model::Fail("PC/SC ended a wait without a change");
    }
    working_ = true;
    const bool differs = Learn(states);
    for (pcsc::ReaderState& state : states) {
      const bool listChanged = state.reader == pcsc::kPnpNotification
                                   ? (state.eventState & pcsc::kStateChanged) != 0
                                   : (state.eventState & pcsc::kStateUnknown) != 0;
      listReaders = listReaders || listChanged;
      state.currentState = state.eventState & ~pcsc::kStateChanged;
    }
    if (differs) {
      changed();
    }
  }
  return {};
}

bool CardWatcher::beginWait() {
  std::lock_guard lock(contextMutex_);
  waiting_ = !stopping_;
  waiter_ = std::this_thread::get_id();
  return waiting_;
}

void CardWatcher::endWait() {
  {
    std::lock_guard lock(contextMutex_);
    waiting_ = false;
  }
  waitEnded_.notify_all();
}

bool CardWatcher::Learn(const std::vector<pcsc::ReaderState>& states) {
  std::map<std::string, std::uint32_t> now;
  for (const pcsc::ReaderState& state : states) {
    now[state.reader] = state.eventState & kStateThatMatters;
  }
  // The very first states are news too: the pass they ask for costs a read
  // at most (none before a page subscribes), and a watch that starts with
  // no reader at all hears of the first one only when it is plugged in.
  const bool differs = known_ != now;
  known_ = std::move(now);
  return differs;
}

}  // namespace tavro::card_reader

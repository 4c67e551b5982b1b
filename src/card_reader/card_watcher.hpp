#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "card_reader/pcsc.hpp"
#include "model/error.hpp"
#include "os/thread.hpp"

namespace tavro::card_reader {

// One wait for a change lasts at most this long. Not shorter: each wait
// that times out costs pcsc-lite's client some five wake-ups (the end of the
// wait is a round trip to pcscd).
inline constexpr std::chrono::milliseconds kWatchTimeout{5000};
// A stop cancels the wait in progress again after this long while it has
// not ended: SCardCancel ends only a wait that PC/SC has already begun, and
// one that comes just before is lost.
inline constexpr std::chrono::milliseconds kCancelAgain{50};
// The pauses after a failure: the first, doubled after each further failure
// up to the last; a wait that works starts over from the first.
inline constexpr std::chrono::milliseconds kFirstRetry{1000};
inline constexpr std::chrono::milliseconds kLastRetry{30000};

// What of a reader's state a page can see: whether a card is there, a card
// event counted (a card swapped between two waits), and whether the reader
// is there at all. Our own connects (in use) and the changed mark are not.
inline constexpr std::uint32_t kStateThatMatters = 0xFFFF0000 | pcsc::kStateUnknown |
                                                   pcsc::kStateUnavailable | pcsc::kStateEmpty |
                                                   pcsc::kStatePresent | pcsc::kStateMute;

// Watches the readers on a PC/SC context and a thread of its own (a context
// serves one blocking caller at a time) and tells of a card inserted or
// removed and of a reader added or removed. While the system cannot be
// watched it says so once in the log and tries again after a pause.
class CardWatcher {
 public:
  // Waits `delay`, or less when `stop` is asked for.
  using Pause = std::function<void(std::stop_token stop, std::chrono::milliseconds delay)>;

  CardWatcher(pcsc::Api& api, Pause pause) : api_(api), pause_(std::move(pause)) {}
  CardWatcher(const CardWatcher&) = delete;
  CardWatcher& operator=(const CardWatcher&) = delete;
  ~CardWatcher() { Stop(); }

  // Starts watching, calling `changed` on the watcher's thread; once only,
  // and not after Stop. A thread that cannot start is logged.
  void Start(std::function<void()> changed);
  // Ends the watch (cancelling a wait in progress) and waits for its thread.
  void Stop();

  // The watch on the caller's thread, until `stop`.
  void Run(std::stop_token stop, const std::function<void()>& changed);

  // The pause of the running service: a wait on the stop token.
  static void RealPause(std::stop_token stop, std::chrono::milliseconds delay);

 private:
  // One context's watch, until it fails or `stop`; marks working_ after
  // every wait that succeeds.
  model::Status Watch(std::stop_token stop, const std::function<void()>& changed);
  // Takes in the states a wait filled; true when one that matters differs
  // from what was known before.
  bool Learn(const std::vector<pcsc::ReaderState>& states);

  // Whether a wait may begin: not once a stop has come. If so, the wait is
  // marked as in progress, for the stop to cancel.
  bool beginWait();
  void endWait();

  pcsc::Api& api_;
  const Pause pause_;

  std::mutex contextMutex_;  // guards context_, stopping_ and waiting_
  std::optional<pcsc::ContextHandle> context_;
  bool stopping_ = false;  // set by the stop, before it cancels
  bool waiting_ = false;   // a wait on context_ is in progress, on waiter_
  std::thread::id waiter_;
  std::condition_variable waitEnded_;

  // The thread's own.
  std::map<std::string, std::uint32_t> known_;  // kept from one context to the next
  bool working_ = false;

  std::mutex threadMutex_;  // guards thread_ and stopped_
  os::JoinedThread thread_;
  bool stopped_ = false;
};

}  // namespace tavro::card_reader

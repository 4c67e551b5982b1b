#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <unordered_map>

#include "api/handler.hpp"
#include "model/error.hpp"
#include "model/policy.hpp"
#include "os/steady_time.hpp"

namespace tavro::websocket {

// The period of the push and of the readers wait.
inline constexpr std::chrono::seconds TIMEOUT{3};

// A page's open socket, as the push writes to it.
class Sender {
 public:
  // Sends one text message.
  virtual model::Status Send(std::string_view text) = 0;
  // Ends the network connection; no closing handshake.
  virtual void Close() = 0;
  // Whether the page has closed its end (closed or reloaded); never waits.
  virtual bool Gone() = 0;

 protected:
  ~Sender() = default;
};

// The subscribed pages and the last record sent to each, and the task that
// sends each change of the device's record to every page.
class Push {
 public:
  Push(api::Handler& handler, os::SteadyTime time);

  // Subscribes a page that has had its readers message.
  void addConnection(std::shared_ptr<Sender> connection);

  // One pass, under the lock from start to end: pages that have gone are
  // dropped (quietly: a page closed is no error); then the device is read
  // once for every page, and a page gets the record when it differs from
  // what it got last; a page whose send fails is dropped after the walk.
  void sendMessageIfNecessary();

  // The push task: one pass every TIMEOUT, forever.
  [[noreturn]] void StartSendingDataIfNecessary();

  // Asks for a pass now, besides the periodic ones (a page has just
  // subscribed). Requests made while a pass runs are served by one more
  // pass, never queued.
  void RequestPass();
  // The task that runs the requested passes, until `stop` (the programs'
  // never stops).
  void RunRequestedPasses(std::stop_token stop);

  std::size_t Subscribers() const;

 private:
  struct Subscription {
    std::shared_ptr<Sender> connection;
    model::Policy sent;  // empty: nothing sent since subscribing or since the data was absent
  };

  api::Handler& handler_;
  const os::SteadyTime time_;
  mutable std::mutex mutex_;  // guards connectionMap_ and what each entry holds
  std::unordered_map<Sender*, Subscription> connectionMap_;

  std::mutex requestMutex_;  // guards passRequested_
  std::condition_variable_any requested_;
  bool passRequested_ = false;
};

}  // namespace tavro::websocket

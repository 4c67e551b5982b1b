#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/handler.hpp"
#include "os/steady_time.hpp"
#include "websocket/push.hpp"

// The push's and the readers wait's surroundings, scripted: a device whose
// answers the test sets, pages that record what they get, and a clock that
// moves only when slept on.
namespace tavro::websocket::fakes {

using std::chrono::steady_clock;

class Device final : public api::Handler {
 public:
  void Destroy() override {}
  void Init(model::config::DeviceConfig) override {}

  model::Result<model::Policy> GetData() override {
    std::lock_guard lock(mutex_);
    ++dataReads;
    return data;
  }
  // Each call takes the next scripted answer; the last one stays.
  model::Result<std::vector<model::Reader>> GetReaders() override {
    std::lock_guard lock(mutex_);
    ++readerReads;
    auto answer = readers.front();
    if (readers.size() > 1) {
      readers.pop_front();
    }
    return answer;
  }

  model::Result<model::Policy> data = model::Policy{};
  std::deque<model::Result<std::vector<model::Reader>>> readers{std::vector<model::Reader>{}};
  int dataReads = 0;
  int readerReads = 0;

 private:
  std::mutex mutex_;
};

class Page final : public Sender {
 public:
  explicit Page(bool failing = false) : failing_(failing) {}
  model::Status Send(std::string_view text) override {
    received.emplace_back(text);
    if (failing_) {
      return model::Fail("broken pipe");
    }
    return {};
  }
  void Close() override { ++closes; }
  bool Gone() override { return gone || (leaves && leaves()); }

  std::vector<std::string> received;
  int closes = 0;
  bool gone = false;             // the page has closed its end
  std::function<bool()> leaves;  // or: whether it has by now

 private:
  bool failing_;
};

class Clock {
 public:
  os::SteadyTime Time() {
    return {[this] { return now; },
            [this](std::stop_token, steady_clock::duration d) {
              sleeps.push_back(d);
              now += d;
            }};
  }
  // Time since the clock was made.
  steady_clock::duration Elapsed() const { return now - start; }

  const steady_clock::time_point start = steady_clock::time_point{} + std::chrono::hours(1);
  steady_clock::time_point now = start;
  std::vector<steady_clock::duration> sleeps;
};

}  // namespace tavro::websocket::fakes

#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "api/handler.hpp"

namespace tavro::testing {

// A handler that records the calls made on it.
class RecordingHandler final : public api::Handler {
 public:
  void Destroy() override { Record("Destroy"); }
  model::Result<model::Policy> GetData() override {
    Record("GetData");
    return model::Policy{};
  }
  model::Result<std::vector<model::Reader>> GetReaders() override {
    Record("GetReaders");
    return std::vector<model::Reader>{};
  }
  void Init(model::config::DeviceConfig config) override {
    Record("Init(" + config.SerialPort + ")");
  }

  void Record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace tavro::testing

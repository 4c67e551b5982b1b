#pragma once

#include <vector>

#include "model/config/config.hpp"
#include "model/error.hpp"
#include "model/policy.hpp"
#include "model/reader.hpp"

namespace tavro::api {

// The device contract every deliverable's variant fulfils. The web front
// reaches the devices only through it. GetData and GetReaders are called from
// many threads at once, also during and after Destroy.
class Handler {
 public:
  // Releases what the variant holds (PC/SC context, serial port). Called at
  // most once, on an orderly stop; reports nothing.
  virtual void Destroy() = 0;

  // The current patient record. An error means no record could be read; an
  // empty record (Policy::IsEmpty) means the device has nothing to report.
  virtual model::Result<model::Policy> GetData() = 0;

  // The attached devices, card readers in the system's order, the scanner last.
  virtual model::Result<std::vector<model::Reader>> GetReaders() = 0;

  // Called once at start-up with the device settings; returns promptly.
  virtual void Init(model::config::DeviceConfig config) = 0;

 protected:
  Handler() = default;
  Handler(const Handler&) = default;
  Handler& operator=(const Handler&) = default;
  // Handlers are never deleted through this interface.
  ~Handler() = default;
};

}  // namespace tavro::api

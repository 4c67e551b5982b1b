#include "mix/mix.hpp"

#include <utility>

namespace tavro::mix {

void MixScannerHandler::Destroy() {
  cardReader_.Destroy();
  scanner_.Destroy();
}

model::Result<model::Policy> MixScannerHandler::GetData() {
  auto scan = scanner_.GetData();
  if (scan && !scan->Number.empty()) {
    return scan;
  }
  return cardReader_.GetData();
}

model::Result<std::vector<model::Reader>> MixScannerHandler::GetReaders() {
  auto readers = cardReader_.GetReaders();
  std::vector<model::Reader> all = readers ? std::move(*readers) : std::vector<model::Reader>{};
  // The scanner lists itself once its port has been opened, whatever became
  // of the port since.
  if (auto scanner = scanner_.GetReaders()) {
    all.insert(all.end(), scanner->begin(), scanner->end());
  }
  return all;
}

void MixScannerHandler::Init(model::config::DeviceConfig config) {
  scanner_.Init(std::move(config));
}

}  // namespace tavro::mix

#pragma once

#include <vector>

#include "api/handler.hpp"

namespace tavro::mix {

// The Handler of the deliverables that serve a card reader and a barcode
// scanner together. It keeps nothing of its own: each operation composes the
// two halves, which guard their own state.
class MixScannerHandler final : public api::Handler {
 public:
  MixScannerHandler(api::Handler& cardReader, api::Handler& scanner)
      : cardReader_(cardReader), scanner_(scanner) {}

  // Releases the PC/SC context, then closes the serial port.
  void Destroy() override;
  // A fresh scan that carries a policy number wins; otherwise the card
  // reader's answer, its error included.
  model::Result<model::Policy> GetData() override;
  // The card readers (a listing failure is not reported), then the scanner
  // once its port has been opened, as the scanner lists itself. Never an
  // error.
  model::Result<std::vector<model::Reader>> GetReaders() override;
  // Starts the scanner's acquisition; the card reader sets itself up on
  // first use.
  void Init(model::config::DeviceConfig config) override;

 private:
  api::Handler& cardReader_;
  api::Handler& scanner_;
};

}  // namespace tavro::mix

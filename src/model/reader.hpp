#pragma once

#include <string>

namespace tavro::model {

// One attached device.
struct Reader {
  std::string Name;   // "name": the PC/SC reader name, or "scanner"
  bool Card = false;  // "card": a card is present (always true for the scanner)

  bool operator==(const Reader&) const = default;
};

}  // namespace tavro::model

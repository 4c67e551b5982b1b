#include "card_reader/pcsc.hpp"

#include <charconv>

namespace tavro::card_reader::pcsc {

std::string StatusText(std::uint32_t status, std::string_view message) {
  char hex[8];
  const auto end = std::to_chars(hex, hex + sizeof hex, status, 16).ptr;
  return std::string(hex, end) + ": " + std::string(message);
}

std::vector<std::string> SplitMultiString(std::string_view multiString) {
  std::vector<std::string> names;
  while (!multiString.empty()) {
    const auto end = multiString.find('\0');
    const std::string_view name = multiString.substr(0, end);
    if (name.empty()) {
      break;
    }
    names.emplace_back(name);
    if (end == std::string_view::npos) {
      break;
    }
    multiString.remove_prefix(end + 1);
  }
  return names;
}

}  // namespace tavro::card_reader::pcsc

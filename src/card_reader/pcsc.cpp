#include "card_reader/pcsc.hpp"

#include <charconv>

namespace tavro::card_reader::pcsc {

std::string StatusText(std::uint32_t status, std::string_view message) {
  char hex[8];
  const auto end = std::to_chars(hex, hex + sizeof hex, status, 16).ptr;
  return std::string(hex, end) + ": " + std::string(message);
}

std::string_view LiteMessage(std::uint32_t status) {
  struct Entry {
    std::uint32_t status;
    std::string_view message;
  };
  static constexpr Entry kMessages[] = {
      {0x80100001, "Internal error."},
      {0x80100002, "Command cancelled."},
      {0x80100003, "Invalid handle."},
      {0x80100004, "Invalid parameter given."},
      {0x80100005, "Invalid target given."},
      {0x80100006, "Not enough memory."},
      {0x80100007, "Waited too long."},
      {0x80100008, "Insufficient buffer."},
      {0x80100009, "Unknown reader specified."},
      {0x8010000A, "Command timeout."},
      {0x8010000B, "Sharing violation."},
      {0x8010000C, "No smart card inserted."},
      {0x8010000D, "Unknown card."},
      {0x8010000E, "Cannot dispose handle."},
      {0x8010000F, "Card protocol mismatch."},
      {0x80100010, "Subsystem not ready."},
      {0x80100011, "Invalid value given."},
      {0x80100012, "System cancelled."},
      {0x80100013, "RPC transport error."},
      {0x80100014, "Unknown error."},
      {0x80100015, "Invalid ATR."},
      {0x80100016, "Transaction failed."},
      {0x80100017, "Reader is unavailable."},
      {0x80100019, "PCI struct too small."},
      {0x8010001A, "Reader is unsupported."},
      {0x8010001B, "Reader already exists."},
      {0x8010001C, "Card is unsupported."},
      {0x8010001D, "Service not available."},
      {0x8010001E, "Service was stopped."},
      {0x8010001F, "Feature not supported."},
      {0x8010002E, "Cannot find a smart card reader."},
      {0x80100065, "Card is not supported."},
      {0x80100066, "Card is unresponsive."},
      {0x80100067, "Card is unpowered."},
      {0x80100068, "Card was reset."},
      {0x80100069, "Card was removed."},
      {0x8010006A, "Access denied."},
  };
  for (const Entry& entry : kMessages) {
    if (entry.status == status) {
      return entry.message;
    }
  }
  return {};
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

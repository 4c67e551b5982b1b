#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/error.hpp"

// Writes policy barcodes the way a paper policy carries them: the inverse of
// the service's decoder, for the scanner simulator and the tests.
namespace tavro::tools {

struct BarcodeFields {
  std::string number;    // decimal digits, at most 56 bits
  std::string fullName;  // "SURNAME|NAME|PATRONYMIC" in the barcode's characters
  std::uint8_t gender = 0;
  std::chrono::year_month_day birth{std::chrono::year{1900} / 1 / 1};
  std::optional<std::chrono::year_month_day> expiry;  // none: the policy does not expire
};

tavro::model::Result<std::vector<std::uint8_t>> EncodeOms10(const BarcodeFields& fields);
tavro::model::Result<std::vector<std::uint8_t>> EncodeOms20(const BarcodeFields& fields);
// Exactly 16 characters, sent as they are.
tavro::model::Result<std::vector<std::uint8_t>> EncodeEnp(std::string_view number);

// "2024-03-05" as a date.
std::optional<std::chrono::year_month_day> ParseDate(std::string_view text);

}  // namespace tavro::tools

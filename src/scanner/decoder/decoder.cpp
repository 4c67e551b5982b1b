#include "scanner/decoder/decoder.hpp"

#include <algorithm>

#include "scanner/utils/utils.hpp"
#include "text/utf8.hpp"

namespace tavro::scanner::decoder {
namespace {

using namespace std::chrono;

constexpr sys_days kDayZero = year{1900} / January / 1;
constexpr std::size_t kCodeBits = 6;

// The shortest input a layout can be read from: the end of its furthest field.
std::size_t RequiredLength(const barcode::OMSScanParams& params) {
  return static_cast<std::size_t>(std::max({
      barcode::POLICY_NUMBER_START + barcode::POLICY_NUMBER_LENGTH,
      barcode::FULL_NAME_START + params.FullNameLength + 1,
      params.GenderStart + 1,
      params.BirthDateStart + 2,
      params.PolicyExpireDateStart + 2,
  }));
}

}  // namespace

tavro::model::Result<barcode::Patient> Decode(std::span<const std::uint8_t> data) {
  auto params = utils::InitScanParams(data);
  if (!params) {
    return std::unexpected(params.error());
  }
  if (utils::GetPolicyType(data) == utils::PolicyType::ENP) {
    barcode::Patient patient;
    patient.PolicyType = "ENP";
    const auto number = data.subspan(barcode::ENP_START, barcode::ENP_LENGTH);
    patient.PolicyNumber.assign(number.begin(), number.end());
    return patient;
  }
  return decode(data, *params);
}

tavro::model::Result<barcode::Patient> decode(std::span<const std::uint8_t> data,
                                              const barcode::OMSScanParams& params) {
  const std::string_view format =
      params.FullNameDecodeType == barcode::DecodeType::DECODE_TYPE_REVERSE ? "OMS10" : "OMS20";
  if (data.size() < RequiredLength(params)) {
    return tavro::model::Fail(std::string(format) +
                              " barcode too short: " + std::to_string(data.size()) + " bytes, " +
                              std::to_string(RequiredLength(params)) + " needed");
  }
  barcode::Patient patient;
  patient.FullName = getFullName(
      data.subspan(barcode::FULL_NAME_START, static_cast<std::size_t>(params.FullNameLength) + 1),
      params.FullNameDecodeType);
  switch (data[static_cast<std::size_t>(params.GenderStart)]) {
    case 1:
      patient.Gender = barcode::GenderType::MALE;
      break;
    case 2:
      patient.Gender = barcode::GenderType::FEMALE;
      break;
    default:
      patient.Gender = barcode::GenderType::UNKNOWN;
  }
  patient.PolicyType = data[0] == 1 ? "OMS10" : "OMS20";
  patient.PolicyNumber = getPolicyNumber(data);
  const auto birth = static_cast<std::size_t>(params.BirthDateStart);
  patient.BirthDate = getShiftDate(data[birth], data[birth + 1]);
  const auto expiry = static_cast<std::size_t>(params.PolicyExpireDateStart);
  patient.PolicyExpireDate = getPolicyExpireDate(data[expiry], data[expiry + 1]);
  return patient;
}

std::string getFullName(std::span<const std::uint8_t> field, barcode::DecodeType type) {
  std::vector<std::uint8_t> bytes(field.begin(), field.end());
  if (type == barcode::DecodeType::DECODE_TYPE_REVERSE) {
    reverse(bytes);
  }
  std::string name = decodeFullNameFromOctalNumber(convertBytesToOctalNumberSystem(bytes));
  // Trim first, then turn separators into spaces: a separator at either end
  // of the trimmed text leaves a space there.
  const std::size_t first = name.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string::npos) {
    return {};
  }
  name = name.substr(first, name.find_last_not_of(" \t\n\v\f\r") - first + 1);
  std::replace(name.begin(), name.end(), '|', ' ');
  return name;
}

std::string getPolicyNumber(std::span<const std::uint8_t> data) {
  std::uint64_t number = 0;
  for (std::int32_t i = 0; i < barcode::POLICY_NUMBER_LENGTH; ++i) {
    number = number << 8U | data[static_cast<std::size_t>(barcode::POLICY_NUMBER_START + i)];
  }
  std::string text = std::to_string(number);
  if (text.size() == 15) {
    text.insert(text.begin(), '0');
  }
  return text;
}

barcode::Date getShiftDate(std::uint8_t high, std::uint8_t low) {
  // Calendar arithmetic on days alone: no time zone or clock change can
  // move the result off its day.
  return barcode::Date{(kDayZero + days{high * 256 + low}).time_since_epoch()};
}

barcode::Date getPolicyExpireDate(std::uint8_t high, std::uint8_t low) {
  if (high == 0) {
    return barcode::kNeverExpires;
  }
  return getShiftDate(high, low);
}

std::string convertBytesToOctalNumberSystem(std::span<const std::uint8_t> bytes) {
  std::string bits;
  bits.reserve(bytes.size() * 8);
  for (const std::uint8_t byte : bytes) {
    for (int bit = 7; bit >= 0; --bit) {
      bits.push_back(((byte >> bit) & 1U) != 0 ? '1' : '0');
    }
  }
  return bits;
}

std::string decodeFullNameFromOctalNumber(const std::string& bits) {
  std::string name;
  for (std::size_t start = 0; start + kCodeBits <= bits.size(); start += kCodeBits) {
    std::int64_t code = 0;
    for (std::size_t i = 0; i < kCodeBits; ++i) {
      if (bits[start + i] == '1') {
        code += std::int64_t{1} << (kCodeBits - 1 - i);
      }
    }
    text::AppendRune(name, utils::Chars[static_cast<std::size_t>(code)]);
  }
  return name;
}

void reverse(std::vector<std::uint8_t>& bytes) {
  std::reverse(bytes.begin(), bytes.end());
}

}  // namespace tavro::scanner::decoder

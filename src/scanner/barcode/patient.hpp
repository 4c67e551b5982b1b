#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tavro::scanner::barcode {

enum class DecodeType : std::int32_t {
  DECODE_TYPE_STANDARD = 1,  // name bytes in natural order
  DECODE_TYPE_REVERSE = 2,   // name bytes in reverse order
};

enum class GenderType : std::int32_t { UNKNOWN = 0, MALE = 1, FEMALE = 2 };

inline constexpr std::int32_t ENP_START = 0;
inline constexpr std::int32_t ENP_LENGTH = 16;
inline constexpr std::int32_t POLICY_NUMBER_START = 2;
inline constexpr std::int32_t POLICY_NUMBER_LENGTH = 7;
inline constexpr std::int32_t FULL_NAME_START = 9;

// The layout of one binary barcode format.
struct OMSScanParams {
  DecodeType FullNameDecodeType{};
  std::int32_t FullNameLength = 0;  // one less than the name field's byte length
  std::int32_t GenderStart = 0;
  std::int32_t BirthDateStart = 0;
  std::int32_t PolicyExpireDateStart = 0;

  bool operator==(const OMSScanParams&) const = default;
};

// A calendar day at local midnight; no time zone can move it.
using Date = std::chrono::local_days;

// The zero date-time: no date (an ENP scan carries none).
inline constexpr Date kZeroDate{std::chrono::year{1} / 1 / 1};

// The expiry date of a policy that does not expire.
inline constexpr Date kNeverExpires{std::chrono::year{3000} / 1 / 1};

// A decoded barcode.
struct Patient {
  std::string FullName;  // "SURNAME NAME PATRONYMIC"; empty for ENP
  GenderType Gender = GenderType::UNKNOWN;
  std::string PolicyType;  // "OMS10", "OMS20" or "ENP"
  std::string PolicyNumber;
  Date BirthDate = kZeroDate;
  Date PolicyExpireDate = kZeroDate;

  bool operator==(const Patient&) const = default;
};

}  // namespace tavro::scanner::barcode

#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "card_reader/card_type/card_type.hpp"
#include "fuzz_check.hpp"
#include "text/utf8.hpp"

namespace tavro::fuzz {

// One of the three card types, or a name that is not registered.
inline std::string_view CardTypeName(std::uint8_t selector) {
  using namespace tavro::card_reader::card_type;
  constexpr std::string_view kNames[] = {MHI_CARD, RK_CARD, KZNO_CARD, "UnknownCard"};
  return kNames[selector % 4];
}

inline bool IsHexDigits(const std::string& s) {
  return std::ranges::all_of(
      s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A decoded card: Card names its type, the texts are UTF-8, the numbers hex
// digits, the dates day.month.year or empty; Device and Type are the card
// reader's to set.
inline void CheckDecoded(std::string_view name, const model::Result<model::Policy>& policy) {
  if (!policy) {
    FUZZ_CHECK(!policy.error().message.empty());
    return;
  }
  FUZZ_CHECK(name != "UnknownCard");
  FUZZ_CHECK(policy->Card == name);
  FUZZ_CHECK(policy->Device.empty() && policy->Type.empty());
  for (const std::string* text : {&policy->Name, &policy->Surname, &policy->Patronymic}) {
    FUZZ_CHECK(text::ToValidUtf8(*text) == *text);
  }
  FUZZ_CHECK(IsHexDigits(policy->Number) && IsHexDigits(policy->InsuranceNumber));
  for (const std::string* date : {&policy->BirthDate, &policy->IssueDate}) {
    FUZZ_CHECK(date->empty() || ((date->size() == 9 || date->size() == 10) && (*date)[2] == '.' &&
                                 (*date)[5] == '.'));
  }
}

}  // namespace tavro::fuzz

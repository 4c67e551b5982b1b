#pragma once

#include <cstdint>
#include <string>

namespace tavro::model {

// The patient and policy data read from one device. Every field is always
// present; an absent value is an empty text or 0. The field order is the
// member order of the JSON form.
//
// Every member has an initializer, so that a record can be written with
// designated initializers naming only the fields it sets.
struct Policy {
  std::string Device{};           // "device": "CARD_READER" or "BARCODE_SCANNER"
  std::string Card{};             // "card": the card type's registered name, or "card" for a scan
  std::string Name{};             // "name"
  std::string Surname{};          // "surname"
  std::string Patronymic{};       // "patronymic"
  std::string BirthDate{};        // "birthDate": DD.MM.YYYY
  std::uint8_t Gender = 0;        // "gender": 1 male, 2 female, 0 unknown
  std::string Type{};             // "policyType": "OMS10", "OMS20" or "ENP"
  std::string Number{};           // "policyNumber"
  std::string IssueDate{};        // "policyIssueDate": DD.MM.YYYY
  std::string InsuranceNumber{};  // "insuranceAccountNumber"

  // True when nothing in the record identifies a patient: a name part is
  // missing, the type is empty or exactly "ENP", and there is no number.
  bool IsEmpty() const noexcept {
    return (Surname.empty() || Name.empty()) && (Type.empty() || Type == "ENP") && Number.empty();
  }

  bool operator==(const Policy&) const = default;
};

}  // namespace tavro::model

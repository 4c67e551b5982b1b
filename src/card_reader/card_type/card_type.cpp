#include "card_reader/card_type/card_type.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include "card_reader/card_type/converters.hpp"
#include "card_reader/utils/commands.hpp"

namespace tavro::card_reader::card_type {
namespace {

using model::Policy;
using Response = std::span<const std::uint8_t>;

// ---- Field maps: which tag of the record fills which Policy field, and how.

using TextConverter = std::string (*)(std::span<const std::uint8_t>);

struct TextField {
  std::string Policy::*field;
  TextConverter convert;
};

// The first value byte as a number; an empty value leaves the field at 0.
struct ByteField {
  std::uint8_t Policy::*field;
};

struct FieldMapping {
  std::string_view key;
  std::variant<TextField, ByteField> target;
};

struct RecordLayout {
  std::string_view outerTag;
  std::span<const FieldMapping> fields;
};

constexpr FieldMapping MHI_FIELDS[] = {
    {"5f21", TextField{&Policy::Surname, convertByteToString}},
    {"5f22", TextField{&Policy::Name, convertByteToString}},
    {"5f23", TextField{&Policy::Patronymic, convertByteToString}},
    {"5f24", TextField{&Policy::BirthDate, parseDate}},
    {"5f25", ByteField{&Policy::Gender}},
    {"5f26", TextField{&Policy::Number, parsePolicyNumber}},
    {"5f2a", TextField{&Policy::IssueDate, parseDate}},
};

// df10 and df11 swap roles between the RK and the KZNO card.
constexpr FieldMapping RK_FIELDS[] = {
    {"df10", TextField{&Policy::Name, convertAsciiBytesToString}},
    {"df11", TextField{&Policy::Surname, convertAsciiBytesToString}},
    {"df12", TextField{&Policy::Patronymic, convertAsciiBytesToString}},
    {"5f2b", TextField{&Policy::BirthDate, parseDate}},
    {"df50", TextField{&Policy::InsuranceNumber, parsePolicyNumber}},
    {"df52", TextField{&Policy::Number, parsePolicyNumber}},
};

constexpr FieldMapping KZNO_FIELDS[] = {
    {"df10", TextField{&Policy::Surname, convertAsciiBytesToString}},
    {"df11", TextField{&Policy::Name, convertAsciiBytesToString}},
    {"df12", TextField{&Policy::Patronymic, convertAsciiBytesToString}},
    {"5f2b", TextField{&Policy::BirthDate, parseKZNODate}},
    {"df50", TextField{&Policy::InsuranceNumber, parsePolicyNumber}},
};

constexpr RecordLayout MHI_RECORD{"62", MHI_FIELDS};
constexpr RecordLayout RK_RECORD{"70", RK_FIELDS};
constexpr RecordLayout KZNO_RECORD{"70", KZNO_FIELDS};

model::Result<Policy> DecodeRecord(const tlv::TlvMap& tlvMap, const RecordLayout& layout) {
  auto inner = tlv::Parse(tlv::Find(tlvMap, layout.outerTag));
  if (!inner) {
    return std::unexpected(std::move(inner.error()));
  }
  Policy policy;
  for (const auto& [key, value] : *inner) {
    // Every listed key feeds its own field, so the map's order changes nothing.
    const auto mapping = std::ranges::find(layout.fields, key, &FieldMapping::key);
    if (mapping == layout.fields.end()) {
      continue;
    }
    if (const auto* text = std::get_if<TextField>(&mapping->target)) {
      policy.*(text->field) = text->convert(value);
    } else if (!value.empty()) {
      policy.*(std::get<ByteField>(mapping->target).field) = value.front();
    }
  }
  return policy;
}

// ---- Command sequences: the table's commands, then one built from the
// last answer.

struct Sequence {
  std::span<const utils::Apdu> commands;
  bool (*acceptsTableResponse)(Response);
  // Le of the final command, which repeats the last table command; nullopt
  // when the answer gives none.
  std::optional<std::uint8_t> (*finalLe)(Response lastResponse);
  bool (*acceptsFinalResponse)(Response);
};

// SW1, the byte before the last, is 90; SW2 is not looked at.
bool EndsWithOk(Response response) {
  return response.size() >= 2 && response[response.size() - 2] == utils::SW1_OK;
}

// The file begins 62 81 LL, so LL + 3 bytes hold its whole TLV; a byte's sum.
std::optional<std::uint8_t> WholeTlvLength(Response head) {
  if (head.size() < 3) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(head[2] + 3);
}

// T=0 status only: 61 XX (XX bytes waiting) or 6C XX (ask again with Le XX).
bool IsT0LengthStatus(Response response) {
  return response.size() == 2 &&
         (response[0] == utils::SW1_BYTES_AVAILABLE || response[0] == utils::SW1_WRONG_LE);
}

std::optional<std::uint8_t> Sw2(Response status) {
  return status[1];
}

bool IsNotEmpty(Response response) {
  return !response.empty();
}

constexpr Sequence MHI_SEQUENCE{utils::MHI_CARD_COMMANDS, EndsWithOk, WholeTlvLength, EndsWithOk};
constexpr Sequence RK_SEQUENCE{utils::RK_CARD_COMMANDS, IsT0LengthStatus, Sw2, IsNotEmpty};
constexpr Sequence KZNO_SEQUENCE{utils::KZNO_CARD_COMMANDS, IsT0LengthStatus, Sw2, IsNotEmpty};

model::Result<Bytes> RunSequence(CardConnection& card, const Sequence& sequence) {
  Bytes response;
  for (const utils::Apdu command : sequence.commands) {
    auto answer = card.Transmit(command);
    if (!answer) {
      return answer;
    }
    if (!sequence.acceptsTableResponse(*answer)) {
      return model::Fail(std::string(CARD_READ_DATA_ERROR));
    }
    response = std::move(*answer);
  }
  const auto le = sequence.finalLe(response);
  if (!le) {
    return model::Fail(std::string(CARD_READ_DATA_ERROR));
  }
  Bytes command(sequence.commands.back().begin(), sequence.commands.back().end());
  command.back() = *le;
  auto answer = card.Transmit(command);
  if (answer && !sequence.acceptsFinalResponse(*answer)) {
    return model::Fail(std::string(CARD_READ_DATA_ERROR));
  }
  return answer;
}

}  // namespace

model::Result<Policy> MHICardTypeHandler::Decode(const tlv::TlvMap& tlvMap) const {
  return DecodeRecord(tlvMap, MHI_RECORD);
}
model::Result<Bytes> MHICardTypeHandler::GetData(CardConnection& card) const {
  return RunSequence(card, MHI_SEQUENCE);
}

model::Result<Policy> RKCardTypeHandler::Decode(const tlv::TlvMap& tlvMap) const {
  return DecodeRecord(tlvMap, RK_RECORD);
}
model::Result<Bytes> RKCardTypeHandler::GetData(CardConnection& card) const {
  return RunSequence(card, RK_SEQUENCE);
}

model::Result<Policy> KZNOCardTypeHandler::Decode(const tlv::TlvMap& tlvMap) const {
  return DecodeRecord(tlvMap, KZNO_RECORD);
}
model::Result<Bytes> KZNOCardTypeHandler::GetData(CardConnection& card) const {
  return RunSequence(card, KZNO_SEQUENCE);
}

namespace {

const MHICardTypeHandler kMhi;
const RKCardTypeHandler kRk;
const KZNOCardTypeHandler kKzno;

struct RegisteredType {
  std::string_view name;
  const CardTypeHandler* handler;
};

// The card types in the order a card is tried with them, after the type
// that read the last card: fixed, so that a card costs the same exchanges on
// every read.
constexpr RegisteredType kCardTypes[] = {
    {MHI_CARD, &kMhi},
    {RK_CARD, &kRk},
    {KZNO_CARD, &kKzno},
};

}  // namespace

const CardTypeHandlerMap& CardTypeHandlers() {
  static const CardTypeHandlerMap handlers = [] {
    CardTypeHandlerMap map;
    for (const RegisteredType& type : kCardTypes) {
      map.emplace(type.name, type.handler);
    }
    return map;
  }();
  return handlers;
}

model::Result<CardDataMap> ReadCard(CardConnection& card, std::string& lastType) {
  std::vector<RegisteredType> order(std::begin(kCardTypes), std::end(kCardTypes));
  const auto last = std::ranges::find(order, lastType, &RegisteredType::name);
  if (last != order.end()) {
    std::ranges::rotate(order.begin(), last, last + 1);
  }
  model::Error error;
  for (const RegisteredType& type : order) {
    auto data = type.handler->GetData(card);
    if (data) {
      lastType = type.name;
      return CardDataMap{{std::string(type.name), std::move(*data)}};
    }
    error = std::move(data.error());
  }
  return std::unexpected(std::move(error));
}

model::Result<Policy> Decode(const CardDataMap& data) {
  if (data.size() != 1) {
    return model::Fail("Card data error: expected the data of one card type, got " +
                       std::to_string(data.size()));
  }
  const auto& [name, cardData] = *data.begin();
  auto top = tlv::Parse(std::span<const std::uint8_t>(cardData));
  if (!top) {
    return std::unexpected(std::move(top.error()));
  }
  const auto& handlers = CardTypeHandlers();
  const auto handler = handlers.find(name);
  if (handler == handlers.end()) {
    return model::Fail("Card data error: unknown card type \"" + name + "\"");
  }
  auto policy = handler->second->Decode(*top);
  if (policy) {
    policy->Card = name;
  }
  return policy;
}

}  // namespace tavro::card_reader::card_type

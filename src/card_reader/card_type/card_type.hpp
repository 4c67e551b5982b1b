#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "card_reader/tlv/tlv.hpp"
#include "model/error.hpp"
#include "model/policy.hpp"

// The card types that carry a policy: how each one's record is read from a
// connected card and how its tags map to a Policy.
namespace tavro::card_reader::card_type {

using Bytes = std::vector<std::uint8_t>;

// The names the card types are registered under; a decoded Policy carries
// its card's name in Card.
inline constexpr std::string_view MHI_CARD = "MHICard";
inline constexpr std::string_view RK_CARD = "RKSberCard";
inline constexpr std::string_view KZNO_CARD = "KZNOCard";

// A card that answered a command of a sequence in a way its type does not
// expect: the card is of another type, or not readable.
inline constexpr std::string_view CARD_READ_DATA_ERROR = "Card read data error";

// A card connected in a reader.
class CardConnection {
 public:
  // Sends one command APDU and gives the card's whole response: its data,
  // then the status bytes SW1 SW2.
  virtual model::Result<Bytes> Transmit(std::span<const std::uint8_t> command) = 0;

 protected:
  CardConnection() = default;
  CardConnection(const CardConnection&) = default;
  CardConnection& operator=(const CardConnection&) = default;
  ~CardConnection() = default;
};

// One card type. Implementations keep no state.
class CardTypeHandler {
 public:
  // The Policy fields of the card type's record, from the top level of the
  // card data. Fails only when the record's outer tag is missing or does not
  // parse ("TLV Invalid: null" when it is missing). Card, Device and Type are
  // left to the callers.
  virtual model::Result<model::Policy> Decode(const tlv::TlvMap& tlvMap) const = 0;

  // Runs the card type's command sequence and gives the last response, its
  // status bytes included. A transmit error comes back unchanged; an answer
  // the type does not expect gives CARD_READ_DATA_ERROR. Nothing more is
  // sent after a failure.
  virtual model::Result<Bytes> GetData(CardConnection& card) const = 0;

 protected:
  CardTypeHandler() = default;
  CardTypeHandler(const CardTypeHandler&) = default;
  CardTypeHandler& operator=(const CardTypeHandler&) = default;
  ~CardTypeHandler() = default;
};

// UTF-8 names, date of birth and issue, gender and policy number under tag 62.
class MHICardTypeHandler final : public CardTypeHandler {
 public:
  model::Result<model::Policy> Decode(const tlv::TlvMap& tlvMap) const override;
  model::Result<Bytes> GetData(CardConnection& card) const override;
};

// Windows-1251 names (df10 the given name), date of birth, insurance account
// and policy number under tag 70.
class RKCardTypeHandler final : public CardTypeHandler {
 public:
  model::Result<model::Policy> Decode(const tlv::TlvMap& tlvMap) const override;
  model::Result<Bytes> GetData(CardConnection& card) const override;
};

// Windows-1251 names (df10 the surname), a year-first date of birth and the
// insurance account under tag 70.
class KZNOCardTypeHandler final : public CardTypeHandler {
 public:
  model::Result<model::Policy> Decode(const tlv::TlvMap& tlvMap) const override;
  model::Result<Bytes> GetData(CardConnection& card) const override;
};

// Card type name to its handler; iterated in no fixed order (a card is
// read in the fixed order of ReadCard).
using CardTypeHandlerMap = std::unordered_map<std::string, const CardTypeHandler*>;

// The registry of the three card types, made on first use and never changed.
const CardTypeHandlerMap& CardTypeHandlers();

// What a card read gives: the name of the card type that read the card, to
// its card data.
using CardDataMap = std::unordered_map<std::string, Bytes>;

// Reads `card` with the first card type whose commands succeed, trying
// `lastType` (the type that read the last card) first: the same card is read
// again and again while it sits in the reader, and every type tried before
// the right one costs an exchange with the card. The others follow in a
// fixed order: MHI, RK, KZNO. On success `lastType` becomes the type that
// read it; otherwise the error of the type tried last comes back and
// `lastType` stays.
model::Result<CardDataMap> ReadCard(CardConnection& card, std::string& lastType);

// Decodes the one entry of `data` with the handler registered under its name
// and sets Card to that name. Errors of the parser and the handler come back
// unchanged; a map without exactly one entry or with a name that is not
// registered is an error too.
model::Result<model::Policy> Decode(const CardDataMap& data);

}  // namespace tavro::card_reader::card_type

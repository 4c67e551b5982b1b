#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "card_file.hpp"
#include "model/error.hpp"

// A policy card as a card reader sees it: it answers command APDUs
// (ISO/IEC 7816-4, short form) with response APDUs, and forgets what was
// selected whenever the reader powers it off, on or resets it.
namespace tavro::tools {

using Bytes = std::vector<std::uint8_t>;

// The answers to reset, both with the historical bytes "tavro". pcscd
// takes T=1 whenever a card offers both protocols and the client accepts
// both, so each ATR offers one:
// T=0, the protocol whose status words (61 XX, 6C XX) the record cards
// answer with: TS 3B (direct convention); T0 05 (no interface bytes, T=0
// implied, five historical bytes); no TCK, as T=0 alone needs none.
inline constexpr std::array<std::uint8_t, 7> kAtrT0 = {0x3B, 0x05, 0x74, 0x61, 0x76, 0x72, 0x6F};
// T=1: TS 3B; T0 85 (TD1 follows, five historical bytes); TD1 01 (T=1);
// then TCK.
inline constexpr std::array<std::uint8_t, 9> kAtrT1 = {0x3B, 0x85, 0x01, 0x74, 0x61,
                                                       0x76, 0x72, 0x6F, 0xFA};

// TCK makes the bytes from T0 to TCK add up to zero under XOR.
constexpr std::uint8_t AtrCheck(std::span<const std::uint8_t> atr) {
  std::uint8_t sum = 0;
  for (std::size_t i = 1; i < atr.size(); ++i) {
    sum ^= atr[i];
  }
  return sum;
}
static_assert(AtrCheck(kAtrT1) == 0, "TCK of the T=1 answer to reset");

// Misbehaviour on request, so that tests reach a reader's failure paths.
struct Faults {
  // The n-th APDU (counted from 1) since power-on, or since the SELECT that
  // opens the card's own sequence, is answered with 6F 00; 0: none.
  unsigned failAt = 0;
  // A record card answers its final READ RECORD (the one whose Le is the
  // record's length) with these status bytes instead of the record.
  std::optional<std::array<std::uint8_t, 2>> finalStatus;
};

class Card {
 public:
  virtual ~Card() = default;

  // Power off, power on and reset alike: nothing stays selected, and APDUs
  // are counted afresh.
  virtual void PowerCycle() = 0;

  // The response APDU (data, then SW1 SW2) to a command APDU.
  virtual Bytes Respond(std::span<const std::uint8_t> command) = 0;

  // Commands that broke into the middle of the card's reading sequence, as
  // a reader's commands do when another reader's come between them: each
  // is told on standard error too. Read from any thread.
  virtual unsigned OutOfSequence() const = 0;
};

// The card a card file describes: its type's files, holding the file's record.
model::Result<std::unique_ptr<Card>> MakeCard(const CardFile& file, const Faults& faults);

// A card of no known type: every SELECT finds nothing.
std::unique_ptr<Card> MakeUnknownCard(const Faults& faults);

}  // namespace tavro::tools

#pragma once

#include <chrono>
#include <functional>

#include "card_reader/pcsc.hpp"
#include "check/check.hpp"
#include "check/service_front.hpp"
#include "model/error.hpp"
#include "os/steady_time.hpp"

// Whether the smart-card service answers, which readers it lists, and what
// each one holds: a card's answer to reset, the card type that reads it and
// which members of its record are filled, never their values.
namespace tavro::check::card_reader {

// What the card reader check asks of the machine.
struct Pcsc {
  // Binds the system's PC/SC library (pcsc::LoadSystemApi); a failure is
  // reported, not fatal as in the program.
  std::function<model::Result<tavro::card_reader::pcsc::Api*>()> bind;
  // The steady clock: how long a card's read takes, and how long it waits
  // for a card that another program holds.
  os::SteadyTime time;
  // This product's service that serves the configuration's port.
  ServiceFront service;
};

// "card_reader.service", "card_reader.readers", then "card_reader.reader"
// once per reader; beside this program's own running service (the one
// serving this configuration's port), "card_reader.running" with the readers
// as that service lists them. Card reads are transactions, so the check
// reads a card beside the service as a second program may.
Results CheckCardReader(const Context& context, const Pcsc& pcsc);

// The ATR as hexadecimal bytes, upper case, a space between: "3B 05 74".
std::string AtrText(std::span<const std::uint8_t> atr);

}  // namespace tavro::check::card_reader

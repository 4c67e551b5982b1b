#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "card_reader/card_type/card_type.hpp"
#include "support/hex.hpp"

namespace tavro::card_reader::testing {

// One exchange a card is scripted for: the command it expects and what it
// answers (a response, or a transmit error).
struct Exchange {
  std::string command;  // hexadecimal
  model::Result<card_type::Bytes> answer;
};

inline Exchange Answer(std::string command, std::string response) {
  return {std::move(command), tavro::testing::FromHex(response)};
}
inline Exchange TransmitError(std::string command, std::string error) {
  return {std::move(command), model::Fail(std::move(error))};
}

// A card that plays a script of exchanges. A command other than the one the
// script expects next, or one past its end, fails the test naming the step
// and both byte strings; so does a script that is not used up by the time
// the card goes away.
class ScriptedCard final : public card_type::CardConnection {
 public:
  explicit ScriptedCard(std::vector<Exchange> script) : script_(std::move(script)) {}
  ScriptedCard(const ScriptedCard&) = delete;
  ScriptedCard& operator=(const ScriptedCard&) = delete;

  ~ScriptedCard() {
    for (std::size_t i = next_; i < script_.size(); ++i) {
      ADD_FAILURE() << "step " << i + 1 << ": the card still expected " << script_[i].command;
    }
  }

  model::Result<card_type::Bytes> Transmit(std::span<const std::uint8_t> command) override {
    const std::size_t step = next_ + 1;
    const std::string sent = tavro::testing::ToHex(command);
    if (next_ == script_.size()) {
      ADD_FAILURE() << "step " << step << ": unexpected command " << sent
                    << " after the script ended";
      return model::Fail("unexpected command");
    }
    const Exchange& exchange = script_[next_++];
    const std::string expected = tavro::testing::ToHex(tavro::testing::FromHex(exchange.command));
    if (sent != expected) {
      ADD_FAILURE() << "step " << step << ": expected command " << expected << ", got " << sent;
      return model::Fail("unexpected command");
    }
    return exchange.answer;
  }

  std::size_t Sent() const { return next_; }

 private:
  std::vector<Exchange> script_;
  std::size_t next_ = 0;
};

}  // namespace tavro::card_reader::testing

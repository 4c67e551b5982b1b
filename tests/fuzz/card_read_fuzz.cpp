// A card whose answers are the input: the first byte picks the card type,
// then each answer is a length byte and that many bytes (a length byte of
// 0xFF is a transmit error). The read is decoded when it succeeds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "card_check.hpp"
#include "card_reader/utils/commands.hpp"
#include "fuzz_check.hpp"

namespace {

using tavro::card_reader::card_type::Bytes;

class FuzzedCard final : public tavro::card_reader::card_type::CardConnection {
 public:
  FuzzedCard(std::span<const std::uint8_t> answers,
             std::span<const tavro::card_reader::utils::Apdu> table)
      : answers_(answers), table_(table) {}

  tavro::model::Result<Bytes> Transmit(std::span<const std::uint8_t> command) override {
    // The table's commands in order, then the last one again with another Le.
    FUZZ_CHECK(sent_ <= table_.size());
    const auto expected = table_[std::min(sent_, table_.size() - 1)];
    FUZZ_CHECK(command.size() == expected.size());
    FUZZ_CHECK(std::equal(command.begin(), command.end() - (sent_ == table_.size() ? 1 : 0),
                          expected.begin()));
    ++sent_;
    if (answers_.empty() || answers_[0] == 0xFF) {
      return tavro::model::Fail("transmit failed");
    }
    const std::size_t length = std::min<std::size_t>(answers_[0], answers_.size() - 1);
    Bytes answer(answers_.begin() + 1, answers_.begin() + 1 + static_cast<std::ptrdiff_t>(length));
    answers_ = answers_.subspan(1 + length);
    last_ = answer;
    return answer;
  }

  const Bytes& Last() const { return last_; }

 private:
  std::span<const std::uint8_t> answers_;
  std::span<const tavro::card_reader::utils::Apdu> table_;
  std::size_t sent_ = 0;
  Bytes last_;
};

std::span<const tavro::card_reader::utils::Apdu> Table(std::string_view name) {
  using namespace tavro::card_reader;
  if (name == card_type::MHI_CARD) {
    return utils::MHI_CARD_COMMANDS;
  }
  if (name == card_type::RK_CARD) {
    return utils::RK_CARD_COMMANDS;
  }
  return utils::KZNO_CARD_COMMANDS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavro::card_reader::card_type;
  if (size == 0) {
    return 0;
  }
  const std::string_view name = tavro::fuzz::CardTypeName(data[0]);
  const auto handler = CardTypeHandlers().find(std::string(name));
  if (handler == CardTypeHandlers().end()) {
    return 0;
  }
  FuzzedCard card(std::span(data + 1, size - 1), Table(name));
  const auto read = handler->second->GetData(card);
  if (!read) {
    FUZZ_CHECK(!read.error().message.empty());
    return 0;
  }
  // The card data is the last answer, whole.
  FUZZ_CHECK(*read == card.Last());
  tavro::fuzz::CheckDecoded(name, Decode(CardDataMap{{std::string(name), *read}}));
  return 0;
}

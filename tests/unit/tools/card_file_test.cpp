#include "card_file.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace tavro::tools {
namespace {

TEST(CardFileTest, ReadsTypeRecordAndExpectedFields) {
  const auto card = ParseCardFile(
      "# a card\n"
      "card RKSberCard\n"
      "data 70 06   # outer tag\n"
      "data   DF 10 02 c8 C2\r\n"
      "\n"
      "expect name ИВ АН\n"
      "expect gender 2\n"
      "expect policyNumber\n");
  ASSERT_TRUE(card) << card.error().message;
  EXPECT_EQ(card->cardType, "RKSberCard");
  EXPECT_EQ(testing::ToHex(card->record), "70 06 DF 10 02 C8 C2");
  EXPECT_EQ(card->expected, (model::Policy{.Name = "ИВ АН", .Gender = 2}));
}

TEST(CardFileTest, NamesTheLineOfAMistake) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"card A\ndata 70 0\n", "line 2: not a byte in hexadecimal: \"0\""},
      {"card A\ndata 7G\n", "line 2: not a byte in hexadecimal: \"7G\""},
      {"card A\n\nexpect nickname X\n", "line 3: no Policy field has the key \"nickname\""},
      {"card A\nexpect gender 256\n", "line 2: gender is not a number from 0 to 255: \"256\""},
      {"card A\nexpect gender two\n", "line 2: gender is not a number from 0 to 255: \"two\""},
      {"card A\ncard B\n", "line 2: a second card line"},
      {"card A\nrecord 70 00\n", "line 2: unknown line \"record\""},
      {"data 70 00\n", "no card line"},
  };
  for (const auto& c : cases) {
    const auto card = ParseCardFile(c.text);
    ASSERT_FALSE(card) << c.text;
    EXPECT_EQ(card.error().message, c.error) << c.text;
  }
}

}  // namespace
}  // namespace tavro::tools

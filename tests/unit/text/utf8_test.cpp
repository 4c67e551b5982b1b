#include "text/utf8.hpp"

#include <gtest/gtest.h>

namespace tavro::text {
namespace {

struct DecodeCase {
  std::string input;
  char32_t rune;
  std::size_t size;
  bool valid;
};

class DecodeRuneTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeRuneTest, DecodesTheFirstCodePoint) {
  const DecodeCase& c = GetParam();
  const DecodedRune d = DecodeRune(c.input);
  EXPECT_EQ(d.rune, c.rune);
  EXPECT_EQ(d.size, c.size);
  EXPECT_EQ(d.valid, c.valid);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeRuneTest,
    ::testing::Values(DecodeCase{"A", U'A', 1, true}, DecodeCase{std::string(1, '\0'), 0, 1, true},
                      DecodeCase{"\x7F", 0x7F, 1, true},
                      DecodeCase{"\xC2\x80", 0x80, 2, true},        // smallest 2-byte form
                      DecodeCase{"\xD0\x96x", 0x416, 2, true},      // Ж, then more input
                      DecodeCase{"\xE0\xA0\x80", 0x800, 3, true},   // smallest 3-byte form
                      DecodeCase{"\xED\x9F\xBF", 0xD7FF, 3, true},  // just below surrogates
                      DecodeCase{"\xEE\x80\x80", 0xE000, 3, true},  // just above surrogates
                      DecodeCase{"\xEF\xBF\xBD", 0xFFFD, 3, true},  // a real U+FFFD
                      DecodeCase{"\xF0\x90\x80\x80", 0x10000, 4, true},
                      DecodeCase{"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
                      // Invalid: only the first byte is taken.
                      DecodeCase{"\x80", kReplacementChar, 1, false},          // lone continuation
                      DecodeCase{"\xC0\x80", kReplacementChar, 1, false},      // overlong NUL
                      DecodeCase{"\xC1\xBF", kReplacementChar, 1, false},      // overlong
                      DecodeCase{"\xE0\x9F\xBF", kReplacementChar, 1, false},  // overlong 3-byte
                      DecodeCase{"\xED\xA0\x80", kReplacementChar, 1, false},  // surrogate D800
                      DecodeCase{"\xED\xBF\xBF", kReplacementChar, 1, false},  // surrogate DFFF
                      DecodeCase{"\xF0\x8F\xBF\xBF", kReplacementChar, 1, false},  // overlong
                      DecodeCase{"\xF4\x90\x80\x80", kReplacementChar, 1, false},  // > U+10FFFF
                      DecodeCase{"\xF5\x80\x80\x80", kReplacementChar, 1, false},
                      DecodeCase{"\xFF", kReplacementChar, 1, false},
                      DecodeCase{"\xD0", kReplacementChar, 1, false},          // truncated at end
                      DecodeCase{"\xE4\xB8", kReplacementChar, 1, false},      // truncated 3-byte
                      DecodeCase{"\xE4\xB8\x41", kReplacementChar, 1, false},  // cut by ASCII
                      DecodeCase{"\xF0\x9F\x98", kReplacementChar, 1, false}));

TEST(ToValidUtf8Test, ReplacesEachInvalidByteAndKeepsValidText) {
  EXPECT_EQ(ToValidUtf8("plain"), "plain");
  EXPECT_EQ(ToValidUtf8("Иван"), "Иван");
  EXPECT_EQ(ToValidUtf8("a\xFF\x62"), "a\uFFFDb");
  EXPECT_EQ(ToValidUtf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(ToValidUtf8("\xE4\xB8\x41"), "\uFFFD\uFFFDA");
}

TEST(IsPrintTest, FollowsTheUnicodeCategories) {
  struct Case {
    char32_t rune;
    bool printable;
  };
  const Case cases[] = {
      {U' ', true},     {U'~', true},      {U'A', true},    {0x00, false},   {0x1F, false},
      {0x7F, false},    {0x85, false},     {0xA0, false},  // no-break space is Zs, not ' '
      {0xA1, true},     {0xAD, false},                     // soft hyphen is Cf
      {0x416, true},    {0x301, true},                     // combining acute is a mark
      {0x378, false},                                      // unassigned
      {0x2028, false},  {0x2029, false},   {0x200B, false}, {0xFEFF, false}, {0xE000, false},
      {0xFFFD, true},   {0x1F600, true},   {0x20000, true},  // inside a CJK range
      {0xE0001, false}, {0x10FFFF, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPrint(c.rune), c.printable) << std::hex << static_cast<unsigned>(c.rune);
  }
}

}  // namespace
}  // namespace tavro::text

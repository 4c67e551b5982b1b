/*
 * Checks Quote against a table of inputs and the exact text expected for each, surrounding quotes
 * included. Printable text in any script passes through, while control, invisible and unassigned
 * characters and malformed UTF-8 come out as escapes.
 */
#include "log/quote.hpp"

#include <gtest/gtest.h>

namespace tavro::log {
namespace {

struct QuoteCase {
  // May hold zero bytes, but such a case has to pass its length, as the 4-byte one does: built
  // from a bare literal, the string would end at the first zero.
  std::string input;
  std::string quoted;
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, WritesWhatGoStrconvQuoteWrites) {
  EXPECT_EQ(Quote(GetParam().input), GetParam().quoted);
}

// Raw strings show the output as written. In \xE4\xB8\x78 the first byte announces three, but 78
// cannot continue the sequence: E4 and B8 are escaped singly and 78 stays a plain x. A properly
// encoded U+FFFD is kept, so it must not be mistaken for a decoding error.
INSTANTIATE_TEST_SUITE_P(
    Table, QuoteTest,
    ::testing::Values(QuoteCase{"", R"("")"}, QuoteCase{"1.0.2", R"("1.0.2")"},
                      QuoteCase{"say \"hi\"", R"("say \"hi\"")"},
                      QuoteCase{"C:\\COM3", R"("C:\\COM3")"},
                      QuoteCase{"'single'", R"("'single'")"},
                      QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
                      QuoteCase{std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
                      QuoteCase{"Привет, мир", R"("Привет, мир")"},
                      QuoteCase{"\u00A0\u00AD\u2028\uFEFF", R"("\u00a0\u00ad\u2028\ufeff")"},
                      QuoteCase{"\u0378", R"("\u0378")"},          // unassigned
                      QuoteCase{"\uE000", R"("\ue000")"},          // private use
                      QuoteCase{"\U000E0001", R"("\U000e0001")"},  // format character
                      QuoteCase{"\U0010FFFF", R"("\U0010ffff")"},  // noncharacter
                      QuoteCase{"😀", R"("😀")"}, QuoteCase{"\uFFFD", "\"\uFFFD\""},
                      // Bytes outside valid UTF-8 are escaped one by one.
                      QuoteCase{"\xFF", R"("\xff")"}, QuoteCase{"\xC0\x80", R"("\xc0\x80")"},
                      QuoteCase{"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // surrogate
                      QuoteCase{"\xE4\xB8\x78", R"("\xe4\xb8x")"},     // truncated
                      QuoteCase{"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
                      QuoteCase{"\x5D\x03\x9C", R"("]\x03\x9c")"}));

}  // namespace
}  // namespace tavro::log

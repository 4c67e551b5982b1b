#include "card_reader/tlv/tlv.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace tavro::card_reader::tlv {
namespace {

using tavro::testing::FromHex;
using tavro::testing::ToHex;

// A parsed map in a fixed order with hexadecimal values, for comparing and printing.
std::map<std::string, std::string> Readable(const TlvMap& map) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : map) {
    out[key] = ToHex(value);
  }
  return out;
}

struct ParseCase {
  std::string name;
  std::string input;
  std::map<std::string, std::string> expected;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, SplitsOneLevel) {
  // An exactly sized copy, so that a read past the end shows under ASan.
  const Bytes input = FromHex(GetParam().input);
  const auto parsed = Parse(std::span<const std::uint8_t>(input));
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(Readable(*parsed), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTest,
    ::testing::Values(
        ParseCase{"Nested", "62 04 5F 25 01 01", {{"62", "5F 25 01 01"}}},
        ParseCase{"InnerTwoByteTag", "5F 25 01 01", {{"5f25", "01"}}},
        ParseCase{
            "StatusBytesAreOneMoreTag", "70 03 DF 10 00 90 00", {{"70", "DF 10 00"}, {"90", ""}}},
        ParseCase{"InnerTagOfLengthZero", "DF 10 00", {{"df10", ""}}},
        ParseCase{"LengthInTheByteAfter81",
                  "62 81 05 01 02 03 04 05 5A 01 07",
                  {{"62", "01 02 03 04 05"}, {"5a", "07"}}},
        ParseCase{"ValueCutAtTheEnd", "70 10 DF 10 03 AA BB", {{"70", "DF 10 03 AA BB"}}},
        ParseCase{"LastDuplicateWins",
                  "DF 10 01 AA DF 11 01 BB DF 10 02 CC DD",
                  {{"df10", "CC DD"}, {"df11", "BB"}}},
        ParseCase{"EmptyInput", "", {}},
        ParseCase{"OuterValueOfLengthZero", "70 00 90 00", {{"70", ""}, {"90", ""}}},
        ParseCase{"KeysWithoutLeadingZeros",
                  "5F 0A 01 AA 05 01 BB DF 05 00 90 01 CC",
                  {{"5fa", "AA"}, {"5", "BB"}, {"df5", ""}, {"90", "CC"}}},
        ParseCase{
            "LowFiveBitsSetMeansTwoBytes", "1F 01 01 AA 3F 00 00", {{"1f1", "AA"}, {"3f0", ""}}},
        ParseCase{"NoThirdTagByte", "DF 81 02 01 AA", {{"df81", "01 AA"}}},
        // Length bytes other than 81 are the length themselves.
        ParseCase{"Length80IsTheLength", "62 80 01 02", {{"62", "01 02"}}},
        ParseCase{"Length82IsTheLength", "62 82 01 00 AA", {{"62", "01 00 AA"}}},
        ParseCase{"ErrorStatusAsData", "6A 83", {{"6a", ""}}},
        ParseCase{"Length81ThenZero", "62 81 00 5A 01 07", {{"62", ""}, {"5a", "07"}}}),
    [](const auto& test) { return test.param.name; });

TEST(ParseTest, LongFormValueOfMoreThan127Bytes) {
  Bytes input = FromHex("62 81 A5");
  for (int i = 0; i < 0xA5; ++i) {
    input.push_back(static_cast<std::uint8_t>(i));
  }
  input.insert(input.end(), {0x90, 0x00});
  const auto parsed = Parse(std::span<const std::uint8_t>(input));
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ(parsed->at("62"), Bytes(input.begin() + 3, input.end() - 2));
  EXPECT_EQ(parsed->at("90"), Bytes{});
}

struct ParseErrorCase {
  std::string name;
  std::optional<std::string> input;  // nullopt: absent
  std::string error;
};

class ParseErrorTest : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(ParseErrorTest, FailsWithoutMap) {
  std::optional<Bytes> input;
  if (GetParam().input) {
    input = FromHex(*GetParam().input);
  }
  const auto parsed = Parse(input ? OptionalBytes(*input) : std::nullopt);
  ASSERT_FALSE(parsed) << "parsed into " << parsed->size() << " tags";
  EXPECT_EQ(parsed.error().message, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseErrorTest,
    ::testing::Values(
        ParseErrorCase{"Absent", std::nullopt, "TLV Invalid: null"},
        ParseErrorCase{"NoSecondTagByte", "5F",
                       "TLV Invalid: the data ends at byte 1, where the second byte of tag 5f "
                       "should be"},
        ParseErrorCase{"NoLengthByte", "70",
                       "TLV Invalid: the data ends at byte 1, where the length byte of tag 70 "
                       "should be"},
        ParseErrorCase{"NoLengthByteOfTwoByteTag", "DF 10",
                       "TLV Invalid: the data ends at byte 2, where the length byte of tag df10 "
                       "should be"},
        ParseErrorCase{"NoByteAfter81", "62 81",
                       "TLV Invalid: the data ends at byte 2, where the length after 81 of tag 62 "
                       "should be"},
        ParseErrorCase{"TruncatedSecondTag", "70 01 AA 5F 21",
                       "TLV Invalid: the data ends at byte 5, where the length byte of tag 5f21 "
                       "should be"},
        ParseErrorCase{"TruncatedAfterStatus", "90 00 DF",
                       "TLV Invalid: the data ends at byte 3, where the second byte of tag df "
                       "should be"}),
    [](const auto& test) { return test.param.name; });

TEST(FindTest, TellsAbsentFromEmpty) {
  const Bytes input = FromHex("70 00 5A 01 07");
  const auto parsed = Parse(std::span<const std::uint8_t>(input));
  ASSERT_TRUE(parsed);

  const OptionalBytes empty = Find(*parsed, "70");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(Find(*parsed, "62"), std::nullopt);
  ASSERT_TRUE(Find(*parsed, "5a").has_value());
  EXPECT_EQ(ToHex(*Find(*parsed, "5a")), "07");

  // An absent outer tag fails the inner parse; an empty one gives an empty map.
  EXPECT_EQ(Parse(Find(*parsed, "62")).error().message, "TLV Invalid: null");
  const auto inner = Parse(Find(*parsed, "70"));
  ASSERT_TRUE(inner);
  EXPECT_TRUE(inner->empty());
}

TEST(ParseTest, ValuesOutliveTheInput) {
  TlvMap map;
  {
    const Bytes input = FromHex("5F 21 02 D0 98");
    auto parsed = Parse(std::span<const std::uint8_t>(input));
    ASSERT_TRUE(parsed) << parsed.error().message;
    map = std::move(*parsed);
  }
  EXPECT_EQ(ToHex(map.at("5f21")), "D0 98");
}

}  // namespace
}  // namespace tavro::card_reader::tlv

#include "card_reader/card_type/converters.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace tavro::card_reader::card_type {
namespace {

using tavro::testing::FromHex;

using Converter = std::string (*)(std::span<const std::uint8_t>);

struct ConverterCase {
  std::string name;
  Converter convert;
  std::string input;  // hexadecimal
  std::string expected;
};

class ConverterTest : public ::testing::TestWithParam<ConverterCase> {};

TEST_P(ConverterTest, Converts) {
  // An exactly sized copy, so that a read past the end shows under ASan.
  const std::vector<std::uint8_t> input = FromHex(GetParam().input);
  EXPECT_EQ(GetParam().convert(input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ascii, ConverterTest,
    ::testing::Values(ConverterCase{"Ivan", convertAsciiBytesToString, "C8 C2 C0 CD", "ИВАН"},
                      ConverterCase{"Empty", convertAsciiBytesToString, "", ""},
                      // Windows-1251 beyond the letters C0..FF.
                      ConverterCase{"Space", convertAsciiBytesToString, "20", " "},
                      ConverterCase{"Digit", convertAsciiBytesToString, "31", "1"},
                      ConverterCase{"CapitalYo", convertAsciiBytesToString, "A8", "Ё"},
                      ConverterCase{"SmallYo", convertAsciiBytesToString, "B8", "ё"},
                      ConverterCase{"NumberSign", convertAsciiBytesToString, "B9", "№"},
                      ConverterCase{"Guillemets", convertAsciiBytesToString, "AB BB", "«»"},
                      ConverterCase{"DoubleSurname", convertAsciiBytesToString,
                                    "CF C5 D2 D0 CE C2 2D C2 CE C4 CA C8 CD", "ПЕТРОВ-ВОДКИН"},
                      ConverterCase{"YoInAName", convertAsciiBytesToString, "D4 B8 C4 CE D0",
                                    "ФёДОР"},
                      ConverterCase{"TwoPartName", convertAsciiBytesToString,
                                    "C0 CD CD C0 20 CC C0 D0 C8 DF", "АННА МАРИЯ"},
                      // Control bytes and the unassigned 98 are dropped.
                      ConverterCase{"Zero", convertAsciiBytesToString, "00", ""},
                      ConverterCase{"Controls", convertAsciiBytesToString, "C0 09 0A 7F C1", "АБ"},
                      ConverterCase{"Unassigned", convertAsciiBytesToString, "C0 98 C1", "АБ"}),
    [](const auto& test) { return test.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Utf8, ConverterTest,
    ::testing::Values(
        ConverterCase{"Ivan", convertByteToString, "D0 98 D0 92 D0 90 D0 9D", "ИВАН"},
        ConverterCase{"Empty", convertByteToString, "", ""},
        ConverterCase{"CapitalA", convertByteToString, "D0 90", "А"},
        ConverterCase{"CapitalYo", convertByteToString, "D0 81", "Ё"},
        ConverterCase{"SmallEr", convertByteToString, "D1 80", "р"},
        ConverterCase{"SmallYo", convertByteToString, "D1 91", "ё"},
        // The lead byte is remembered until the next one.
        ConverterCase{"LeadRemembered", convertByteToString, "D0 9F 9F", "ПП"},
        ConverterCase{"LeadSwitches", convertByteToString, "D0 90 D1 80 90 D0 90", "Ар\u0450А"},
        ConverterCase{"NoLeadMeans209", convertByteToString, "91", "ё"},
        ConverterCase{"After208", convertByteToString, "D0 91", "Б"},
        // 65 is Ё whatever the lead byte, and keeps it.
        ConverterCase{"Byte65", convertByteToString, "65", "Ё"},
        ConverterCase{"Byte65After208", convertByteToString, "D0 65 90", "ЁА"},
        ConverterCase{"Byte65After209", convertByteToString, "D1 65 80", "Ёр"},
        // ASCII stands as it is, after a lead byte too; control
        // bytes are dropped.
        ConverterCase{"SpaceAfter208", convertByteToString, "D0 20", " "},
        ConverterCase{"SpaceWithoutLead", convertByteToString, "20", " "},
        ConverterCase{"DoubleSurname", convertByteToString,
                      "D0 98 D0 92 D0 90 D0 9D D0 9E D0 92 D0 90 2D D0 A1 D0 9C D0 98 "
                      "D0 A0 D0 9D D0 9E D0 92 D0 90",
                      "ИВАНОВА-СМИРНОВА"},
        ConverterCase{"TwoPartName", convertByteToString,
                      "D0 90 D0 9D D0 9D D0 90 20 D0 9C D0 90 D0 A0 D0 98 D0 AF", "АННА МАРИЯ"},
        ConverterCase{"SmallYoInAName", convertByteToString, "D0 A4 D1 91 D0 B4 D0 BE D1 80",
                      "Фёдор"},
        ConverterCase{"LeadThenHyphen", convertByteToString, "D0 2D 90", "-А"},
        ConverterCase{"Controls", convertByteToString, "D0 90 0A 00 7F D0 91", "АБ"},
        ConverterCase{"LeadAlone", convertByteToString, "D0", ""},
        ConverterCase{"LeadsOnly", convertByteToString, "D0 D1 D0", ""}),
    [](const auto& test) { return test.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Date, ConverterTest,
    ::testing::Values(ConverterCase{"Bcd", parseDate, "05 11 19 90", "05.11.1990"},
                      ConverterCase{"EndOfCentury", parseDate, "31 12 20 00", "31.12.2000"},
                      // Byte 2 is not padded, byte 3 is.
                      ConverterCase{"Padding", parseDate, "01 01 05 01", "01.01.501"},
                      ConverterCase{"ZeroBytes", parseDate, "00 00 00 00", "00.00.000"},
                      ConverterCase{"LowerCaseHex", parseDate, "0A 0B 0C 0D", "0a.0b.c0d"},
                      ConverterCase{"ExtraBytesIgnored", parseDate, "15 03 19 85 FF", "15.03.1985"},
                      ConverterCase{"ThreeBytes", parseDate, "15 03 19", ""},
                      ConverterCase{"Empty", parseDate, "", ""}),
    [](const auto& test) { return test.param.name; });

INSTANTIATE_TEST_SUITE_P(
    KznoDate, ConverterTest,
    ::testing::Values(ConverterCase{"YearFirst", parseKZNODate, "19 85 03 15", "15.03.1985"},
                      ConverterCase{"ExtraBytesIgnored", parseKZNODate, "20 01 12 31 FF",
                                    "31.12.2001"},
                      // Upper-case hexadecimal, every part padded.
                      ConverterCase{"UpperCaseHex", parseKZNODate, "0A BC 0D 0E", "0E.0D.0ABC"},
                      ConverterCase{"Padding", parseKZNODate, "00 05 01 02", "02.01.0005"},
                      ConverterCase{"ThreeBytes", parseKZNODate, "19 85 03", ""},
                      ConverterCase{"Empty", parseKZNODate, "", ""}),
    [](const auto& test) { return test.param.name; });

INSTANTIATE_TEST_SUITE_P(
    PolicyNumber, ConverterTest,
    ::testing::Values(ConverterCase{"AsciiDigits", parsePolicyNumber, "37 37 30 31", "7701"},
                      ConverterCase{"ByteBelow10", parsePolicyNumber, "0F 12", "2"},
                      ConverterCase{"Digits", parsePolicyNumber, "31 32 33", "123"},
                      ConverterCase{"Colon", parsePolicyNumber, "3A", "a"},
                      ConverterCase{"Zero", parsePolicyNumber, "00", ""},
                      ConverterCase{"Ten", parsePolicyNumber, "10", "0"},
                      ConverterCase{"FF", parsePolicyNumber, "FF", "f"},
                      ConverterCase{"Empty", parsePolicyNumber, "", ""}),
    [](const auto& test) { return test.param.name; });

constexpr char kAlphabet[] = "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюя";

TEST(ConvertersTest, Windows1251LettersBecomeTheAlphabet) {
  std::vector<std::uint8_t> letters;
  for (int b = 0xC0; b <= 0xFF; ++b) {
    letters.push_back(static_cast<std::uint8_t>(b));
  }
  EXPECT_EQ(convertAsciiBytesToString(letters), kAlphabet);
}

TEST(ConvertersTest, Utf8CyrillicComesBackUnchanged) {
  const std::string text = std::string(kAlphabet) + "ЁёЁ";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  EXPECT_EQ(convertByteToString(bytes), text);
}

}  // namespace
}  // namespace tavro::card_reader::card_type

#include "scanner/decoder/decoder.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "encoder.hpp"
#include "scanner/utils/utils.hpp"

namespace tavro::scanner::barcode {
namespace {

std::string DateText(Date date) {
  const std::chrono::year_month_day ymd{date};
  std::ostringstream out;
  out << std::setfill('0') << std::setw(4) << static_cast<int>(ymd.year()) << '-' << std::setw(2)
      << static_cast<unsigned>(ymd.month()) << '-' << std::setw(2)
      << static_cast<unsigned>(ymd.day());
  return out.str();
}

}  // namespace

// Failures show the records field by field instead of as raw bytes.
void PrintTo(const Patient& p, std::ostream* out) {
  *out << "{FullName \"" << p.FullName << "\", Gender " << static_cast<int>(p.Gender)
       << ", PolicyType \"" << p.PolicyType << "\", PolicyNumber \"" << p.PolicyNumber
       << "\", BirthDate " << DateText(p.BirthDate) << ", PolicyExpireDate "
       << DateText(p.PolicyExpireDate) << "}";
}

void PrintTo(const OMSScanParams& p, std::ostream* out) {
  *out << "{" << static_cast<int>(p.FullNameDecodeType) << ", " << p.FullNameLength << ", "
       << p.GenderStart << ", " << p.BirthDateStart << ", " << p.PolicyExpireDateStart << "}";
}

}  // namespace tavro::scanner::barcode

namespace tavro::scanner {
namespace {

using Bytes = std::vector<std::uint8_t>;
using barcode::DecodeType;
using barcode::GenderType;
using barcode::Patient;
using ::testing::HasSubstr;

constexpr std::size_t kOms10Length = 56;
constexpr std::size_t kOms20Length = 65;
constexpr std::size_t kOms10NameBytes = 42;
constexpr std::size_t kOms20NameBytes = 51;

barcode::Date Day(int y, unsigned m, unsigned d) {
  return barcode::Date{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
}

Bytes FromText(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Six bits a code, most significant bit first, zero bits (spaces) after the
// last code up to the field's size.
Bytes PackCodes(const std::vector<int>& codes, std::size_t fieldBytes) {
  Bytes field(fieldBytes, 0);
  std::size_t bit = 0;
  for (const int code : codes) {
    for (int i = 5; i >= 0; --i, ++bit) {
      if (((code >> i) & 1) != 0) {
        field[bit / 8] |= static_cast<std::uint8_t>(0x80U >> (bit % 8));
      }
    }
  }
  return field;
}

// Hand-made barcodes, independent of the encoder: ИВАН (5D 03 9C), policy
// 1234567890123456.
const Bytes kPolicyNumberBytes = {0x04, 0x62, 0xD5, 0x3C, 0x8A, 0xBA, 0xC0};

Bytes Oms20Ivan() {
  Bytes b(kOms20Length, 0);
  b[0] = 2;
  std::copy(kPolicyNumberBytes.begin(), kPolicyNumberBytes.end(), b.begin() + 2);
  b[9] = 0x5D;
  b[10] = 0x03;
  b[11] = 0x9C;
  b[60] = 1;     // male
  b[61] = 0x6F;  // 1977-10-25
  b[62] = 0x05;
  b[63] = 0x00;  // does not expire
  b[64] = 0x05;
  return b;
}

const Patient kOms20Ivan{.FullName = "ИВАН",
                         .Gender = GenderType::MALE,
                         .PolicyType = "OMS20",
                         .PolicyNumber = "1234567890123456",
                         .BirthDate = Day(1977, 10, 25),
                         .PolicyExpireDate = Day(3000, 1, 1)};

// The same name in OMS10: the field's bytes stored last first.
Bytes Oms10Ivan() {
  Bytes b(kOms10Length, 0);
  b[0] = 1;
  std::copy(kPolicyNumberBytes.begin(), kPolicyNumberBytes.end(), b.begin() + 2);
  b[50] = 0x5D;
  b[49] = 0x03;
  b[48] = 0x9C;
  b[51] = 2;     // female
  b[52] = 0xFF;  // 2079-06-06
  b[53] = 0xFF;
  b[54] = 0x8E;  // 2000-02-29
  b[55] = 0xE7;
  return b;
}

const Patient kOms10Ivan{.FullName = "ИВАН",
                         .Gender = GenderType::FEMALE,
                         .PolicyType = "OMS10",
                         .PolicyNumber = "1234567890123456",
                         .BirthDate = Day(2079, 6, 6),
                         .PolicyExpireDate = Day(2000, 2, 29)};

// Written out rather than taken from utils, so a wrong layout there cannot
// pass by agreeing with itself.
const barcode::OMSScanParams kOms10Params{DecodeType::DECODE_TYPE_REVERSE, 41, 51, 52, 54};
const barcode::OMSScanParams kOms20Params{DecodeType::DECODE_TYPE_STANDARD, 50, 60, 61, 63};
const barcode::OMSScanParams kZeroParams{static_cast<DecodeType>(0), 0, 0, 0, 0};

struct FormatCase {
  const char* what;
  Bytes data;
  utils::PolicyType type;
  std::optional<barcode::OMSScanParams> params;  // none: "Unknown policy type"
};

TEST(FormatTest, LengthSixteenIsEnpOtherwiseByteZeroDecides) {
  const FormatCase cases[] = {
      {"empty", {}, utils::PolicyType::UNKNOWN, std::nullopt},
      {"byte 0 = 1", {1}, utils::PolicyType::OMS10, kOms10Params},
      {"byte 0 = 2", {2}, utils::PolicyType::OMS20, kOms20Params},
      {"full OMS10", Oms10Ivan(), utils::PolicyType::OMS10, kOms10Params},
      {"full OMS20", Oms20Ivan(), utils::PolicyType::OMS20, kOms20Params},
      {"byte 0 = 0", Bytes(kOms10Length, 0), utils::PolicyType::UNKNOWN, std::nullopt},
      {"byte 0 = 3", {3, 0, 0}, utils::PolicyType::UNKNOWN, std::nullopt},
      {"byte 0 = 0xFF", {0xFF}, utils::PolicyType::UNKNOWN, std::nullopt},
      {"16 digits", FromText("1234567890123456"), utils::PolicyType::ENP, kZeroParams},
      {"16 bytes, byte 0 = 1", Bytes(16, 1), utils::PolicyType::ENP, kZeroParams},
      {"16 bytes, byte 0 = 2", Bytes(16, 2), utils::PolicyType::ENP, kZeroParams},
      {"16 zero bytes", Bytes(16, 0), utils::PolicyType::ENP, kZeroParams},
      // A scanner configured to end its output with a line end.
      {"16 digits + LF", FromText("1234567890123456\n"), utils::PolicyType::UNKNOWN, std::nullopt},
      {"16 digits + CR LF", FromText("1234567890123456\r\n"), utils::PolicyType::UNKNOWN,
       std::nullopt},
      {"15 digits", FromText("123456789012345"), utils::PolicyType::UNKNOWN, std::nullopt},
      {"17 bytes, byte 0 = 1", Bytes(17, 1), utils::PolicyType::OMS10, kOms10Params},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utils::GetPolicyType(c.data), c.type);
    const auto params = utils::InitScanParams(c.data);
    if (c.params) {
      ASSERT_TRUE(params.has_value()) << params.error().message;
      EXPECT_EQ(*params, *c.params);
    } else {
      ASSERT_FALSE(params.has_value());
      EXPECT_EQ(params.error().message, "Unknown policy type");
      const auto patient = decoder::Decode(c.data);
      ASSERT_FALSE(patient.has_value());
      EXPECT_EQ(patient.error().message, "Unknown policy type");
    }
  }
}

// Type byte, 8 bytes of number, the name, the gender byte, then two 2-byte
// dates: the fields of each layout follow one another without a gap or an
// overlap and end with the format.
TEST(FormatTest, LayoutsTileTheBinaryFormats) {
  const struct {
    const char* what;
    barcode::OMSScanParams params;
    std::size_t nameBytes;
    std::size_t length;
  } cases[] = {
      {"OMS10", utils::initOMS10params(), kOms10NameBytes, kOms10Length},
      {"OMS20", utils::initOMS20params(), kOms20NameBytes, kOms20Length},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto& p = c.params;
    EXPECT_EQ(static_cast<std::size_t>(p.FullNameLength) + 1, c.nameBytes);
    EXPECT_EQ(1 + 8 + c.nameBytes, static_cast<std::size_t>(p.GenderStart));
    EXPECT_EQ(p.GenderStart + 1, p.BirthDateStart);
    EXPECT_EQ(p.BirthDateStart + 2, p.PolicyExpireDateStart);
    EXPECT_EQ(static_cast<std::size_t>(p.PolicyExpireDateStart) + 2, c.length);
  }
}

// Built from code point ranges, so that a table literal with a missing entry
// (which shifts everything after it and leaves a zero at the end) cannot match.
std::array<char32_t, 64> ExpectedChars() {
  std::array<char32_t, 64> chars{};
  chars[0] = 0x20;    // space
  chars[1] = 0x2E;    // .
  chars[2] = 0x2D;    // -
  chars[3] = 0x2018;  // left single quotation mark
  for (char32_t i = 0; i < 10; ++i) {
    chars[4 + i] = 0x30 + i;  // 0 to 9
  }
  for (char32_t i = 0; i < 6; ++i) {
    chars[14 + i] = 0x410 + i;  // А to Е
  }
  chars[20] = 0x401;  // Ё
  for (char32_t i = 0; i < 20; ++i) {
    chars[21 + i] = 0x416 + i;  // Ж to Щ
  }
  chars[41] = 0x42C;  // Ь
  chars[42] = 0x42A;  // Ъ
  chars[43] = 0x42B;  // Ы
  for (char32_t i = 0; i < 3; ++i) {
    chars[44 + i] = 0x42D + i;  // Э Ю Я
  }
  for (std::size_t i = 47; i <= 62; ++i) {
    chars[i] = 0x2A;  // *
  }
  chars[63] = 0x7C;  // |
  return chars;
}

TEST(CharsTest, EveryCodeHasItsCharacter) {
  const std::array<char32_t, 64> expected = ExpectedChars();
  for (std::size_t code = 0; code < expected.size(); ++code) {
    EXPECT_EQ(static_cast<std::uint32_t>(utils::Chars[code]),
              static_cast<std::uint32_t>(expected[code]))
        << "code " << code;
  }
  // The ones most easily got wrong, spelled out as well.
  EXPECT_EQ(utils::Chars[3], U'‘');
  EXPECT_EQ(utils::Chars[19], U'Е');
  EXPECT_EQ(utils::Chars[20], U'Ё');
  EXPECT_EQ(utils::Chars[21], U'Ж');
  EXPECT_EQ(utils::Chars[40], U'Щ');
  EXPECT_EQ(utils::Chars[41], U'Ь');
  EXPECT_EQ(utils::Chars[42], U'Ъ');
  EXPECT_EQ(utils::Chars[43], U'Ы');
  EXPECT_EQ(utils::Chars[46], U'Я');
  EXPECT_EQ(utils::Chars[62], U'*');
  EXPECT_EQ(utils::Chars[63], U'|');
}

TEST(FullNameTest, BytesToBitsMostSignificantFirst) {
  const struct {
    Bytes bytes;
    std::string bits;
  } cases[] = {
      {{}, ""},
      {{0x00}, "00000000"},
      {{0xFF}, "11111111"},
      {{0x80, 0x01}, "1000000000000001"},
      {{0x5D, 0x03, 0x9C}, "010111010000001110011100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decoder::convertBytesToOctalNumberSystem(c.bytes), c.bits) << c.bits;
  }
}

TEST(FullNameTest, BitsToCharactersSixAtATime) {
  const struct {
    std::string bits;
    std::string text;
  } cases[] = {
      {"", ""},
      {"000000", " "},
      {"111111", "|"},
      {"000011", "\u2018"},
      {"010100", "Ё"},
      {"101011", "Ы"},
      {"010111010000001110011100", "ИВАН"},
      {"0101110100", "И"},  // leftover bits that do not fill a code are dropped
      {"11111", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decoder::decodeFullNameFromOctalNumber(c.bits), c.text) << c.bits;
  }
}

TEST(FullNameTest, StandardReadsBytesInOrderReverseLastFirst) {
  const Bytes natural = {0x5D, 0x03, 0x9C};
  const Bytes reversed = {0x9C, 0x03, 0x5D};
  EXPECT_EQ(decoder::getFullName(natural, DecodeType::DECODE_TYPE_STANDARD), "ИВАН");
  EXPECT_EQ(decoder::getFullName(reversed, DecodeType::DECODE_TYPE_REVERSE), "ИВАН");
  EXPECT_NE(decoder::getFullName(natural, DecodeType::DECODE_TYPE_REVERSE), "ИВАН");
  EXPECT_NE(decoder::getFullName(reversed, DecodeType::DECODE_TYPE_STANDARD), "ИВАН");

  // A whole OMS10 field: the first code sits in the field's last byte.
  Bytes field = PackCodes({23, 16, 14, 28, 63, 30, 19, 33}, kOms10NameBytes);  // ИВАН|ПЕТ
  std::reverse(field.begin(), field.end());
  EXPECT_EQ(decoder::getFullName(field, DecodeType::DECODE_TYPE_REVERSE), "ИВАН ПЕТ");
}

TEST(FullNameTest, TrimsThenTurnsSeparatorsIntoSpaces) {
  const struct {
    const char* what;
    std::vector<int> codes;
    std::string name;
  } cases[] = {
      {"spaces only", {}, ""},
      {"spaces around", {0, 0, 23, 16, 14, 28}, "ИВАН"},
      {"separators", {23, 63, 16, 63, 14}, "И В А"},
      {"inner spaces kept", {23, 0, 0, 16}, "И  В"},
      {"separator last", {23, 16, 14, 28, 63}, "ИВАН "},
      {"separator first", {0, 63, 23, 16, 14, 28}, " ИВАН"},
      {"separator alone", {0, 63, 0}, " "},
      {"punctuation and digits", {3, 4, 13, 2, 1, 47, 62}, "\u201809-.**"},
      {"Ё Ь Ъ Ы", {20, 41, 42, 43}, "ЁЬЪЫ"},
  };
  for (const auto& c : cases) {
    const Bytes field = PackCodes(c.codes, kOms20NameBytes);
    EXPECT_EQ(decoder::getFullName(field, DecodeType::DECODE_TYPE_STANDARD), c.name) << c.what;
  }
}

TEST(PolicyNumberTest, BigEndianDecimalWithAZeroBeforeFifteenDigits) {
  const struct {
    Bytes number;
    std::string text;
  } cases[] = {
      {{0x04, 0x62, 0xD5, 0x3C, 0x8A, 0xBA, 0xC0}, "1234567890123456"},
      {{0x00, 0x70, 0x48, 0x86, 0x0D, 0xDF, 0x79}, "0123456789012345"},
      {{0x00, 0x5A, 0xF3, 0x10, 0x7A, 0x40, 0x00}, "0100000000000000"},  // smallest of 15
      {{0x03, 0x8D, 0x7E, 0xA4, 0xC6, 0x7F, 0xFF}, "0999999999999999"},  // largest of 15
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, "0283686952306183"},  // bytes below 0x10
      {{0x00, 0x5A, 0xF3, 0x10, 0x7A, 0x3F, 0xFF}, "99999999999999"},    // 14 digits
      {{0x00, 0x0B, 0x3A, 0x73, 0xCE, 0x2F, 0xF2}, "12345678901234"},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, "1"},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "0"},
      {{0x23, 0x86, 0xF2, 0x6F, 0xC1, 0x00, 0x00}, "10000000000000000"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "72057594037927935"},
  };
  for (const auto& c : cases) {
    Bytes data = {2, 0xEE};  // the number starts at byte 2
    data.insert(data.end(), c.number.begin(), c.number.end());
    data.push_back(0xEE);
    EXPECT_EQ(decoder::getPolicyNumber(data), c.text);
  }
}

TEST(DateTest, DaysSinceNineteenHundred) {
  const struct {
    std::uint8_t high;
    std::uint8_t low;
    std::string date;
  } cases[] = {
      {0x00, 0x00, "1900-01-01"}, {0x00, 0x01, "1900-01-02"},
      {0x00, 0x3A, "1900-02-28"}, {0x00, 0x3B, "1900-03-01"},  // 1900 is no leap year
      {0x01, 0x00, "1900-09-14"}, {0x6F, 0x05, "1977-10-25"},
      {0x8E, 0xE7, "2000-02-29"}, {0xFF, 0xFF, "2079-06-06"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(barcode::DateText(decoder::getShiftDate(c.high, c.low)), c.date);
  }
}

TEST(DateTest, ExpiryWithHighByteZeroNeverExpires) {
  const struct {
    std::uint8_t high;
    std::uint8_t low;
    std::string date;
  } cases[] = {
      {0x00, 0x00, "3000-01-01"}, {0x00, 0x05, "3000-01-01"}, {0x00, 0xFF, "3000-01-01"},
      {0x01, 0x00, "1900-09-14"}, {0x6F, 0x05, "1977-10-25"}, {0xFF, 0xFF, "2079-06-06"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(barcode::DateText(decoder::getPolicyExpireDate(c.high, c.low)), c.date);
  }
}

TEST(DecodeTest, HandMadeBarcodes) {
  const auto oms20 = decoder::Decode(Oms20Ivan());
  ASSERT_TRUE(oms20.has_value()) << oms20.error().message;
  EXPECT_EQ(*oms20, kOms20Ivan);

  const auto oms10 = decoder::Decode(Oms10Ivan());
  ASSERT_TRUE(oms10.has_value()) << oms10.error().message;
  EXPECT_EQ(*oms10, kOms10Ivan);
}

TEST(DecodeTest, GenderOneIsMaleTwoFemaleAnythingElseUnknown) {
  for (int g = 0; g <= 0xFF; ++g) {
    const GenderType expected =
        g == 1 ? GenderType::MALE : (g == 2 ? GenderType::FEMALE : GenderType::UNKNOWN);
    Bytes oms10 = Oms10Ivan();
    oms10[51] = static_cast<std::uint8_t>(g);
    Bytes oms20 = Oms20Ivan();
    oms20[60] = static_cast<std::uint8_t>(g);
    const auto p10 = decoder::Decode(oms10);
    const auto p20 = decoder::Decode(oms20);
    ASSERT_TRUE(p10.has_value() && p20.has_value()) << g;
    EXPECT_EQ(p10->Gender, expected) << "OMS10 " << g;
    EXPECT_EQ(p20->Gender, expected) << "OMS20 " << g;
  }
}

TEST(DecodeTest, BytesTheLayoutDoesNotCoverAreIgnored) {
  for (const auto& [barcode, patient] :
       {std::pair{Oms10Ivan(), kOms10Ivan}, std::pair{Oms20Ivan(), kOms20Ivan}}) {
    SCOPED_TRACE(patient.PolicyType);
    Bytes longer = barcode;
    longer[1] = 0xAB;  // never read
    longer.insert(longer.end(), {0xFF, 0x01, 0x02, 0x7F, 0x80});
    const auto decoded = decoder::Decode(longer);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, patient);
  }
}

TEST(DecodeTest, ShortBinaryBarcodesFailWithoutReadingPastTheInput) {
  const struct {
    Bytes full;
    std::size_t size;
  } cases[] = {
      {Oms10Ivan(), 1},  {Oms10Ivan(), 2},  {Oms10Ivan(), 9},  {Oms10Ivan(), 17}, {Oms10Ivan(), 50},
      {Oms10Ivan(), 51}, {Oms10Ivan(), 53}, {Oms10Ivan(), 55}, {Oms20Ivan(), 1},  {Oms20Ivan(), 17},
      {Oms20Ivan(), 56}, {Oms20Ivan(), 60}, {Oms20Ivan(), 62}, {Oms20Ivan(), 64},
  };
  for (const auto& c : cases) {
    // Exactly `size` bytes on the heap, so that ASan reports any overread.
    const Bytes input(c.full.begin(), c.full.begin() + static_cast<std::ptrdiff_t>(c.size));
    const auto decoded = decoder::Decode(input);
    ASSERT_FALSE(decoded.has_value()) << "format " << int{c.full[0]} << ", " << c.size << " bytes";
    EXPECT_FALSE(decoded.error().message.empty());
    EXPECT_NE(decoded.error().message, "Unknown policy type");
  }
}

TEST(DecodeTest, EnpIsTheSixteenBytesAsTheyAre) {
  const std::string numbers[] = {
      "1234567890123456",
      std::string(1, '\x01') + "234567890123456",
      std::string(1, '\x02') + "234567890123456",
      std::string("AB cd\0\xFF\x7F|*-.\n\r\tZ", 16),
  };
  for (const std::string& number : numbers) {
    ASSERT_EQ(number.size(), 16U);
    // Exactly 16 bytes on the heap, so that ASan reports any overread.
    const Bytes input = FromText(number);
    const auto decoded = decoder::Decode(input);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    Patient expected;  // everything else stays zero
    expected.PolicyType = "ENP";
    expected.PolicyNumber = number;
    EXPECT_EQ(*decoded, expected);
    EXPECT_EQ(decoded->BirthDate, barcode::kZeroDate);
    EXPECT_EQ(decoded->PolicyExpireDate, barcode::kZeroDate);
  }
}

tools::BarcodeFields NumberAndName(std::string number, std::string fullName) {
  tools::BarcodeFields fields;
  fields.number = std::move(number);
  fields.fullName = std::move(fullName);
  return fields;
}

// The encoder's bytes for the hand-made barcodes, so that the round trips
// below cannot pass on an encoder and a decoder that err alike.
TEST(EncoderTest, WritesTheHandMadeBarcodes) {
  tools::BarcodeFields ivan{.number = "1234567890123456",
                            .fullName = "ИВАН",
                            .gender = 1,
                            .birth = std::chrono::year{1977} / 10 / 25,
                            .expiry = std::nullopt};
  const auto oms20 = tools::EncodeOms20(ivan);
  ASSERT_TRUE(oms20.has_value()) << oms20.error().message;
  Bytes neverExpires = Oms20Ivan();
  neverExpires[64] = 0;  // the encoder leaves the ignored low byte zero
  EXPECT_EQ(*oms20, neverExpires);

  ivan.gender = 2;
  ivan.birth = std::chrono::year{2079} / 6 / 6;
  ivan.expiry = std::chrono::year{2000} / 2 / 29;
  const auto oms10 = tools::EncodeOms10(ivan);
  ASSERT_TRUE(oms10.has_value()) << oms10.error().message;
  EXPECT_EQ(*oms10, Oms10Ivan());
}

TEST(EncoderTest, RejectsWhatTheBarcodeCannotCarry) {
  const struct {
    const char* what;
    tools::BarcodeFields fields;
    const char* error;
  } cases[] = {
      {"Latin letter", NumberAndName("1", "ИВАНОВ|IVAN"), "no code for \"I\""},
      {"number of 2^56", NumberAndName("72057594037927936", "ИВАН"), "2^56"},
  };
  for (const auto& c : cases) {
    for (const auto encode : {tools::EncodeOms10, tools::EncodeOms20}) {
      const auto encoded = encode(c.fields);
      ASSERT_FALSE(encoded.has_value()) << c.what;
      EXPECT_THAT(encoded.error().message, HasSubstr(c.error)) << c.what;
    }
  }
}

struct Format {
  const char* type;
  tavro::model::Result<Bytes> (*encode)(const tools::BarcodeFields&);
  std::size_t length;
  std::size_t nameCodes;
};

const Format kFormats[] = {
    {"OMS10", tools::EncodeOms10, kOms10Length, 56},
    {"OMS20", tools::EncodeOms20, kOms20Length, 68},
};

barcode::Date ToDate(std::chrono::year_month_day date) {
  return barcode::Date{date};
}

TEST(RoundTripTest, EncodedFieldsDecodeBack) {
  using std::chrono::year;
  const struct {
    const char* what;
    tools::BarcodeFields fields;
    std::string fullName;
    std::string number;
    GenderType gender;
  } cases[] = {
      {"plain",
       {"1234567890123456", "ИВАНОВ|ИВАН|ИВАНОВИЧ", 1, year{1977} / 10 / 25, std::nullopt},
       "ИВАНОВ ИВАН ИВАНОВИЧ",
       "1234567890123456",
       GenderType::MALE},
      {"Ё",
       {"123456789012345", "СЕМЁНОВА|АЛЁНА|ФЁДОРОВНА", 2, year{1900} / 1 / 1, year{2079} / 6 / 6},
       "СЕМЁНОВА АЛЁНА ФЁДОРОВНА",
       "0123456789012345",
       GenderType::FEMALE},
      {"Ь Ъ",
       {"12345678901234", "ОБЪЕДКОВ|ИЛЬЯ|ДАНИЛЬЕВИЧ", 1, year{2079} / 6 / 6, year{1900} / 9 / 14},
       "ОБЪЕДКОВ ИЛЬЯ ДАНИЛЬЕВИЧ",
       "12345678901234",
       GenderType::MALE},
      {"Ы Э Ю Й Щ, hyphen, largest number",
       {"72057594037927935", "БЫКОВ-ЩУКИН|ЮРИЙ|ЭДУАРДОВИЧ", 0, year{2000} / 2 / 29,
        year{2030} / 12 / 31},
       "БЫКОВ-ЩУКИН ЮРИЙ ЭДУАРДОВИЧ",
       "72057594037927935",
       GenderType::UNKNOWN},
      {"quote, digits, dots",
       {"0", "Д\u2018АРТАНЬЯН|ЛЮДОВИК 14|А.Б.", 7, year{1955} / 3 / 8, std::nullopt},
       "Д\u2018АРТАНЬЯН ЛЮДОВИК 14 А.Б.",
       "0",
       GenderType::UNKNOWN},
      {"trailing separator",
       {"1", "ЦОЙ|ХЁ|", 2, year{1990} / 1 / 1, std::nullopt},
       "ЦОЙ ХЁ ",
       "1",
       GenderType::FEMALE},
      {"no name", {"1", "", 1, year{1990} / 1 / 1, std::nullopt}, "", "1", GenderType::MALE},
  };
  for (const Format& format : kFormats) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(format.type) + ", " + c.what);
      const auto encoded = format.encode(c.fields);
      ASSERT_TRUE(encoded.has_value()) << encoded.error().message;
      ASSERT_EQ(encoded->size(), format.length);
      const auto decoded = decoder::Decode(*encoded);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
      EXPECT_EQ(*decoded, (Patient{.FullName = c.fullName,
                                   .Gender = c.gender,
                                   .PolicyType = format.type,
                                   .PolicyNumber = c.number,
                                   .BirthDate = ToDate(c.fields.birth),
                                   .PolicyExpireDate = c.fields.expiry ? ToDate(*c.fields.expiry)
                                                                       : Day(3000, 1, 1)}));
    }
  }
}

// The last code ends on the field's last bit; one more does not fit.
TEST(RoundTripTest, NameThatFillsTheWholeField) {
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.type);
    // 47 codes, then Я up to the field's size.
    std::string name = "АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЬЪЫЭЮЯ|0123456789-.\u2018";
    for (std::size_t i = 47; i < format.nameCodes; ++i) {
      name += "Я";
    }
    std::string expected = name;
    expected[expected.find('|')] = ' ';
    tools::BarcodeFields fields = NumberAndName("1", name);
    const auto encoded = format.encode(fields);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().message;
    const auto decoded = decoder::Decode(*encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(decoded->FullName, expected);

    fields.fullName += "Я";
    const auto tooLong = format.encode(fields);
    ASSERT_FALSE(tooLong.has_value());
    EXPECT_THAT(tooLong.error().message, HasSubstr("fit"));
  }
}

}  // namespace
}  // namespace tavro::scanner

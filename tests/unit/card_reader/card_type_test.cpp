/*
 * Checks how health-insurance cards of three types are recognised, read and decoded, with no
 * reader attached. A ScriptedCard holds the expected commands with their answers and fails the
 * test on a wrong, extra or missing one, so a table entry fixes both the bytes sent and the
 * result. The tests go from that fake card, through a handler's GetData and the Decode dispatcher
 * on hand-made bytes, to card files that pass through both. The last tests cover ReadCard, which
 * tries the types in turn on one card and updates the caller's record of the last type that
 * worked.
 */
#include "card_reader/card_type/card_type.hpp"

#include <filesystem>
#include <ostream>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "card_file.hpp"
#include "scripted_card.hpp"
#include "support/hex.hpp"

namespace tavro::model {
// Failures show the records field by field.
void PrintTo(const Policy& p, std::ostream* out) {
  *out << "{Device \"" << p.Device << "\", Card \"" << p.Card << "\", Name \"" << p.Name
       << "\", Surname \"" << p.Surname << "\", Patronymic \"" << p.Patronymic << "\", BirthDate \""
       << p.BirthDate << "\", Gender " << static_cast<int>(p.Gender) << ", Type \"" << p.Type
       << "\", Number \"" << p.Number << "\", IssueDate \"" << p.IssueDate
       << "\", InsuranceNumber \"" << p.InsuranceNumber << "\"}";
}
}  // namespace tavro::model

namespace tavro::card_reader::card_type {
namespace {

using model::Policy;
using tavro::card_reader::testing::Answer;
using tavro::card_reader::testing::Exchange;
using tavro::card_reader::testing::ScriptedCard;
using tavro::card_reader::testing::TransmitError;
using tavro::testing::FromHex;
using tavro::testing::ToHex;

// The commands as the card types' descriptions give them.
const std::string kSelectFomsRoot = "00 A4 04 0C 09 66 6F 6D 73 5F 72 6F 6F 74";
const std::string kSelectFomsId = "00 A4 04 0C 07 46 4F 4D 53 5F 49 44";
// P1 02 selects a file under the current directory, so this command depends on the two selections
// sent before it.
const std::string kSelectEf0201 = "00 A4 02 0C 02 02 01";
// Reads three bytes from offset 0, enough for the tag 62, the byte 81 and the length byte from
// which the final read is sized.
const std::string kReadHead = "00 B0 00 00 03";
const std::string kSelectRk = "00 A4 04 00 09 A0 00 00 04 99 99 D6 43 20";
// P1 01 asks for record 1, and the upper five bits of P2 name the file: 0C is file 1, the 14 in
// kReadKzno is file 2. The closing 00 is the length, which the handler replaces with the one the
// card answers.
const std::string kReadRk = "00 B2 01 0C 00";
const std::string kSelectKzno = "00 A4 04 00 0C FA CD 00 03 57 FF 53 6F 63 49 44 01";
const std::string kReadKzno = "00 B2 01 14 00";

// Expected whenever the card did answer but the answer ends the read: a refused command, a status
// of the wrong form or a missing length.
const std::string kError = std::string(CARD_READ_DATA_ERROR);
// The script hands this text out as the connection's error and the tests expect it back unchanged,
// so a handler must pass a transmit error on without wrapping or replacing it.
const std::string kTransmitError = "SCardTransmit: 80100016 Transaction failed.";

// The handlers live at file scope because the test parameters keep pointers to them, which must
// stay valid until the last test has run. They are made here directly, so the sequence tests do
// not depend on the registry.
const MHICardTypeHandler kMhi;
const RKCardTypeHandler kRk;
const KZNOCardTypeHandler kKzno;

// ---- The scripted card itself must catch a wrong exchange.

TEST(ScriptedCardTest, ReportsAWrongCommandWithStepAndBytes) {
  // The macro wants exactly one non-fatal failure containing the given text. The scripted card
  // must therefore report the mismatch once, and must not add a second report for the exchange at
  // step 2 when it is destroyed.
  EXPECT_NONFATAL_FAILURE(
      {
        ScriptedCard card({Answer("00 A4 04 0C", "90 00"), Answer("00 B0 00 00 03", "90 00")});
        EXPECT_TRUE(card.Transmit(FromHex("00 A4 04 0C")));
        EXPECT_FALSE(card.Transmit(FromHex("00 B0 00 00 04")));
      },
      "step 2: expected command 00 B0 00 00 03, got 00 B0 00 00 04");
}

TEST(ScriptedCardTest, ReportsACommandPastTheScript) {
  // With an empty script the very first command is one too many. Steps count from 1, here as in
  // the other messages.
  EXPECT_NONFATAL_FAILURE(
      {
        ScriptedCard card({});
        EXPECT_FALSE(card.Transmit(FromHex("00 A4")));
      },
      "step 1: unexpected command 00 A4 after the script ended");
}

TEST(ScriptedCardTest, ReportsAScriptNotUsedUp) {
  // Nothing fails while the commands are sent; the leftover exchange is noticed when the card goes
  // out of scope. The card has to be created inside this block, otherwise its report would come
  // after the macro has stopped listening.
  EXPECT_NONFATAL_FAILURE(
      {
        ScriptedCard card({Answer("00 A4", "90 00"), Answer("00 B0", "90 00")});
        EXPECT_TRUE(card.Transmit(FromHex("00 A4")));
      },
      "step 2: the card still expected 00 B0");
}

// ---- Command sequences.

struct SequenceCase {
  // Becomes part of the test's name, so it must be unique within its suite and hold only letters,
  // digits and underscores.
  std::string name;
  const CardTypeHandler* handler;
  // The exchanges in order. A case that fails early ends its script at the failing answer, so a
  // handler that goes on sending is caught by the scripted card.
  std::vector<Exchange> script;
  std::string data;   // the card data, when the read succeeds
  // An empty string here selects the success branch of the test, so a case that expects a failure
  // must give its message.
  std::string error;  // otherwise
};

// googletest finds this overload through argument-dependent lookup, so it has to stay in the
// namespace of SequenceCase. It keeps the output to the case's name instead of a dump of the whole
// parameter.
void PrintTo(const SequenceCase& c, std::ostream* out) {
  *out << c.name;
}

class SequenceTest : public ::testing::TestWithParam<SequenceCase> {};

// Two checks run here: the assertions compare the result, while the scripted card compares the
// commands as they are sent and, on leaving the test, that none is left over.
TEST_P(SequenceTest, SendsTheScriptAndGivesTheLastAnswer) {
  const SequenceCase& c = GetParam();
  ScriptedCard card(c.script);
  const auto data = c.handler->GetData(card);
  if (c.error.empty()) {
    ASSERT_TRUE(data) << data.error().message;
    // Both sides go through ToHex, so a mismatch is shown as readable bytes and the spacing used
    // in the table does not matter. The data includes the two status bytes of the last answer.
    EXPECT_EQ(ToHex(*data), ToHex(FromHex(c.data)));
  } else {
    // The streamed text is evaluated only if the assertion fails, which is when data holds a
    // value, so the dereference is valid. The message on the success branch relies on the same
    // rule for error().
    ASSERT_FALSE(data) << "read " << ToHex(*data);
    EXPECT_EQ(data.error().message, c.error);
  }
}

// Builds the five exchanges of a full MHI read, of which only the last two answers and the final
// command vary. The final command is passed in whole rather than computed from the head, so the
// table states the expected length independently of the handler's arithmetic.
std::vector<Exchange> MhiScript(std::string head, std::string finalCommand,
                                std::string finalAnswer) {
  return {Answer(kSelectFomsRoot, "90 00"), Answer(kSelectFomsId, "90 00"),
          Answer(kSelectEf0201, "90 00"), Answer(kReadHead, std::move(head)),
          Answer(std::move(finalCommand), std::move(finalAnswer))};
}

// The final read's length is the head's third byte plus 3, for the tag, the byte 81 and the length
// byte in front of the content: A5 gives A8, and 10 gives 13. The refusal cases stop the script at
// each stage in turn, and none of them expects a further command.
INSTANTIATE_TEST_SUITE_P(
    Mhi, SequenceTest,
    ::testing::Values(
        SequenceCase{"ReadsTheWholeFile", &kMhi,
                     MhiScript("62 81 A5 90 00", "00 B0 00 00 A8", "62 81 03 5F 25 01 02 90 00"),
                     "62 81 03 5F 25 01 02 90 00", ""},
        // FD + 3 is a byte's sum: Le 00, which asks for 256 bytes.
        SequenceCase{"LengthWrapsToZero", &kMhi,
                     MhiScript("62 81 FD 90 00", "00 B0 00 00 00", "62 81 00 90 00"),
                     "62 81 00 90 00", ""},
        // Only SW1, the byte before the last, is examined; data before it is allowed.
        SequenceCase{"OnlySw1Examined",
                     &kMhi,
                     {Answer(kSelectFomsRoot, "90 12"), Answer(kSelectFomsId, "6F 01 AA 90 FF"),
                      Answer(kSelectEf0201, "90 00"), Answer(kReadHead, "62 81 10 90 01"),
                      Answer("00 B0 00 00 13", "AA 90 7F")},
                     "AA 90 7F",
                     ""},
        SequenceCase{"SelectRefused", &kMhi, {Answer(kSelectFomsRoot, "6A 82")}, "", kError},
        SequenceCase{"Sw1AtTheFrontIsNotEnough",
                     &kMhi,
                     {Answer(kSelectFomsRoot, "90 00 6A 82")},
                     "",
                     kError},
        SequenceCase{"OneByteAnswer", &kMhi, {Answer(kSelectFomsRoot, "90")}, "", kError},
        SequenceCase{"EmptyAnswer", &kMhi, {Answer(kSelectFomsRoot, "")}, "", kError},
        SequenceCase{"FileSelectRefused",
                     &kMhi,
                     {Answer(kSelectFomsRoot, "90 00"), Answer(kSelectFomsId, "90 00"),
                      Answer(kSelectEf0201, "6A 82")},
                     "",
                     kError},
        // No third byte to size the final read: nothing more is sent.
        SequenceCase{"HeadWithoutLength",
                     &kMhi,
                     {Answer(kSelectFomsRoot, "90 00"), Answer(kSelectFomsId, "90 00"),
                      Answer(kSelectEf0201, "90 00"), Answer(kReadHead, "90 00")},
                     "",
                     kError},
        SequenceCase{"FinalRefused", &kMhi, MhiScript("62 81 A5 90 00", "00 B0 00 00 A8", "62 83"),
                     "", kError},
        SequenceCase{"FinalOneByte", &kMhi, MhiScript("62 81 A5 90 00", "00 B0 00 00 A8", "90"), "",
                     kError},
        SequenceCase{
            "TransmitErrorMidway",
            &kMhi,
            {Answer(kSelectFomsRoot, "90 00"), TransmitError(kSelectFomsId, kTransmitError)},
            "",
            kTransmitError},
        SequenceCase{"TransmitErrorAtFinal",
                     &kMhi,
                     {Answer(kSelectFomsRoot, "90 00"), Answer(kSelectFomsId, "90 00"),
                      Answer(kSelectEf0201, "90 00"), Answer(kReadHead, "62 81 A5 90 00"),
                      TransmitError("00 B0 00 00 A8", kTransmitError)},
                     "",
                     kTransmitError}),
    [](const auto& test) { return test.param.name; });

// The selection and the first record read must each be answered by exactly two bytes starting with
// 61 or 6C; 90 00 ends the read with an error. The second byte of the record answer becomes the
// length of the repeated command, so 6C 5A leads to 00 B2 01 0C 5A. The second byte of the
// selection's answer goes nowhere: after 61 2E the first record read still ends in 00.
INSTANTIATE_TEST_SUITE_P(
    Rk, SequenceTest,
    ::testing::Values(
        SequenceCase{"ReadsTheRecord",
                     &kRk,
                     {Answer(kSelectRk, "61 2E"), Answer(kReadRk, "6C 5A"),
                      Answer("00 B2 01 0C 5A", "70 03 DF 10 00 90 00")},
                     "70 03 DF 10 00 90 00",
                     ""},
        SequenceCase{"BytesAvailableForTheRecord",
                     &kRk,
                     {Answer(kSelectRk, "6C 00"), Answer(kReadRk, "61 10"),
                      Answer("00 B2 01 0C 10", "70 00 90 00")},
                     "70 00 90 00",
                     ""},
        // The final answer's status is not examined: an error status is card data.
        SequenceCase{"FinalErrorStatusIsData",
                     &kRk,
                     {Answer(kSelectRk, "61 2E"), Answer(kReadRk, "6C 5A"),
                      Answer("00 B2 01 0C 5A", "6A 83")},
                     "6A 83",
                     ""},
        SequenceCase{
            "FinalEmpty",
            &kRk,
            {Answer(kSelectRk, "61 2E"), Answer(kReadRk, "6C 5A"), Answer("00 B2 01 0C 5A", "")},
            "",
            kError},
        SequenceCase{"SelectAnswersOk", &kRk, {Answer(kSelectRk, "90 00")}, "", kError},
        SequenceCase{"SelectAnswersWithData",
                     &kRk,
                     {Answer(kSelectRk, "6F 05 84 03 A0 00 00 90 00")},
                     "",
                     kError},
        SequenceCase{"StatusWithAByteMore", &kRk, {Answer(kSelectRk, "61 2E 00")}, "", kError},
        SequenceCase{"StatusOneByte", &kRk, {Answer(kSelectRk, "61")}, "", kError},
        SequenceCase{"RecordAnswersOk",
                     &kRk,
                     {Answer(kSelectRk, "61 2E"), Answer(kReadRk, "90 00")},
                     "",
                     kError},
        SequenceCase{
            "TransmitError", &kRk, {TransmitError(kSelectRk, kTransmitError)}, "", kTransmitError}),
    [](const auto& test) { return test.param.name; });

// The same three steps as for RK, with another application name and 14 in place of 0C in the
// record command. Here too the last answer is returned whatever its status, and an error status is
// left for the decoder to reject.
INSTANTIATE_TEST_SUITE_P(
    Kzno, SequenceTest,
    ::testing::Values(SequenceCase{"ReadsTheRecord",
                                   &kKzno,
                                   {Answer(kSelectKzno, "61 10"), Answer(kReadKzno, "6C 37"),
                                    Answer("00 B2 01 14 37", "70 00 90 00")},
                                   "70 00 90 00",
                                   ""},
                      SequenceCase{"FinalErrorStatusIsData",
                                   &kKzno,
                                   {Answer(kSelectKzno, "61 10"), Answer(kReadKzno, "6C 37"),
                                    Answer("00 B2 01 14 37", "6A 83")},
                                   "6A 83",
                                   ""},
                      SequenceCase{
                          "SelectAnswersOk", &kKzno, {Answer(kSelectKzno, "90 00")}, "", kError},
                      SequenceCase{"RecordRefused",
                                   &kKzno,
                                   {Answer(kSelectKzno, "61 10"), Answer(kReadKzno, "6A 82")},
                                   "",
                                   kError},
                      SequenceCase{"TransmitErrorAtFinal",
                                   &kKzno,
                                   {Answer(kSelectKzno, "61 10"), Answer(kReadKzno, "6C 37"),
                                    TransmitError("00 B2 01 14 37", kTransmitError)},
                                   "",
                                   kTransmitError}),
    [](const auto& test) { return test.param.name; });

// ---- Decoding: the dispatcher with each card type's field map.

struct DecodeCase {
  std::string name;
  // The key under which the data is handed to Decode. It is free text rather than a handler
  // pointer, so a case can name a type that is not registered.
  std::string cardType;
  std::string data;
  // Fields an entry does not name keep their defaults, so a tag that is wrongly mapped to another
  // field shows up as a difference. Error cases leave this as {} because it is not compared.
  Policy expected;    // when the decode succeeds
  // Empty means the decode must succeed, as in SequenceCase.
  std::string error;  // otherwise
};

void PrintTo(const DecodeCase& c, std::ostream* out) {
  *out << c.name;
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, FillsTheMappedFields) {
  const DecodeCase& c = GetParam();
  // The map has a single entry because Decode refuses any other count. The bytes are given as
  // GetData returns them, which is why the tables mostly keep the trailing 90 00.
  const auto policy = Decode(CardDataMap{{c.cardType, FromHex(c.data)}});
  if (c.error.empty()) {
    ASSERT_TRUE(policy) << policy.error().message;
    EXPECT_EQ(*policy, c.expected);
  } else {
    ASSERT_FALSE(policy) << ::testing::PrintToString(*policy);
    EXPECT_EQ(policy.error().message, c.error);
  }
}

// The keys come from the header's constants, but the expected Card values in the tables are
// written out, so a changed constant makes these tests fail instead of passing unnoticed.
const std::string kMhiName = std::string(MHI_CARD);
const std::string kRkName = std::string(RK_CARD);
const std::string kKznoName = std::string(KZNO_CARD);

// df10 C8 C2 C0 CD (ИВАН) and df11 CF C5 D2 D0 (ПЕТР).
const std::string kDf10Df11 = "70 0E DF 10 04 C8 C2 C0 CD DF 11 04 CF C5 D2 D0 90 00";

// RK and KZNO records sit inside tag 70 and hold text in Windows-1251, where C8 is И; MHI files
// sit inside tag 62 and hold UTF-8, where D0 91 is Б. The same tag can mean different things: df10
// is the name for RK but the surname for KZNO. Dates are packed two digits to a byte, and 5F 2B is
// day first for RK (15 03 19 85) and year first for KZNO (19 85 03 15), both giving 15.03.1985.
INSTANTIATE_TEST_SUITE_P(
    Fields, DecodeTest,
    ::testing::Values(
        DecodeCase{"RkDf10IsTheName", kRkName, kDf10Df11,
                   Policy{.Card = "RKSberCard", .Name = "ИВАН", .Surname = "ПЕТР"}, ""},
        DecodeCase{"KznoDf10IsTheSurname", kKznoName, kDf10Df11,
                   Policy{.Card = "KZNOCard", .Name = "ПЕТР", .Surname = "ИВАН"}, ""},
        DecodeCase{"RkPatronymicAndNumbers", kRkName,
                   "70 12 DF 12 02 C8 C2 DF 50 03 31 32 33 DF 52 04 37 37 30 31 90 00",
                   Policy{.Card = "RKSberCard",
                          .Patronymic = "ИВ",
                          .Number = "7701",
                          .InsuranceNumber = "123"},
                   ""},
        DecodeCase{"RkDayFirstDate", kRkName, "70 07 5F 2B 04 15 03 19 85 90 00",
                   Policy{.Card = "RKSberCard", .BirthDate = "15.03.1985"}, ""},
        DecodeCase{"KznoYearFirstDate", kKznoName, "70 07 5F 2B 04 19 85 03 15 90 00",
                   Policy{.Card = "KZNOCard", .BirthDate = "15.03.1985"}, ""},
        // Tags outside a card type's map are skipped, whatever another type reads them as.
        DecodeCase{"KznoReadsNoPolicyNumberGenderOrIssueDate", kKznoName,
                   "70 13 DF 52 02 31 32 5F 25 01 02 5F 2A 04 01 09 20 05 DF 12 00 90 00",
                   Policy{.Card = "KZNOCard"}, ""},
        DecodeCase{"RkReadsNoGenderOrIssueDate", kRkName,
                   "70 0B 5F 25 01 02 5F 2A 04 01 09 20 05 90 00", Policy{.Card = "RKSberCard"},
                   ""},
        DecodeCase{"MhiFields", kMhiName,
                   "62 81 2B 5F 21 02 D0 90 5F 22 02 D0 91 5F 23 02 D0 92 5F 24 04 05 11 19 90 "
                   "5F 25 01 02 5F 26 02 37 37 5F 2A 04 01 09 20 05 90 00",
                   Policy{.Card = "MHICard",
                          .Name = "Б",
                          .Surname = "А",
                          .Patronymic = "В",
                          .BirthDate = "05.11.1990",
                          .Gender = 2,
                          .Number = "77",
                          .IssueDate = "01.09.2005"},
                   ""},
        DecodeCase{"MhiSkipsOneByteAndUnlistedTags", kMhiName,
                   "62 81 0D 5A 01 07 5F 20 02 D0 90 DF 50 02 31 32 90 00",
                   Policy{.Card = "MHICard"}, ""},
        DecodeCase{"MhiReadsNoRkTags", kMhiName, "62 81 06 DF 10 03 C8 C2 C0 90 00",
                   Policy{.Card = "MHICard"}, ""},
        // Values too short for their converter leave the field empty.
        DecodeCase{"MhiEmptyGenderAndShortDates", kMhiName,
                   "62 81 0D 5F 25 00 5F 24 03 05 11 19 5F 2A 01 01 90 00",
                   Policy{.Card = "MHICard"}, ""},
        DecodeCase{"KznoShortDate", kKznoName, "70 05 5F 2B 02 19 85 90 00",
                   Policy{.Card = "KZNOCard"}, ""},
        DecodeCase{"OuterTagOfLengthZero", kRkName, "70 00 90 00", Policy{.Card = "RKSberCard"},
                   ""},
        DecodeCase{"MhiOuterTagInShortForm", kMhiName, "62 04 5F 25 01 01",
                   Policy{.Card = "MHICard", .Gender = 1}, ""}),
    [](const auto& test) { return test.param.name; });

// Positions in the messages count from the start of the piece being parsed. In 70 01 AA DF the top
// level runs out at byte 4, but in 70 02 DF 10 90 00 the fault lies in the two-byte value of tag
// 70, so it is reported at byte 2 of that value. A well-formed record without the type's own outer
// tag gives the "null" message, as do empty data and a bare error status.
INSTANTIATE_TEST_SUITE_P(
    Errors, DecodeTest,
    ::testing::Values(
        DecodeCase{"KznoErrorStatus", kKznoName, "6A 83", {}, "TLV Invalid: null"},
        DecodeCase{"RkErrorStatus", kRkName, "6A 82", {}, "TLV Invalid: null"},
        DecodeCase{"MhiGivenAnRkRecord", kMhiName, "70 00 90 00", {}, "TLV Invalid: null"},
        DecodeCase{"RkGivenAnMhiRecord", kRkName, "62 81 00 90 00", {}, "TLV Invalid: null"},
        DecodeCase{"EmptyCardData", kMhiName, "", {}, "TLV Invalid: null"},
        DecodeCase{"TruncatedTopLevel",
                   kRkName,
                   "70 01 AA DF",
                   {},
                   "TLV Invalid: the data ends at byte 4, where the second byte of tag df "
                   "should be"},
        DecodeCase{"TruncatedRecord",
                   kRkName,
                   "70 02 DF 10 90 00",
                   {},
                   "TLV Invalid: the data ends at byte 2, where the length byte of tag df10 "
                   "should be"},
        DecodeCase{"UnknownCardType",
                   "SomeCard",
                   "70 00 90 00",
                   {},
                   "Card data error: unknown card type \"SomeCard\""},
        // The data is parsed before the name is looked up.
        DecodeCase{"UnknownCardTypeWithBadData",
                   "SomeCard",
                   "70",
                   {},
                   "TLV Invalid: the data ends at byte 1, where the length byte of tag 70 "
                   "should be"}),
    [](const auto& test) { return test.param.name; });

// Both the empty and the crowded map must be refused, with the count in the message, since the
// dispatcher has no rule for choosing between types.
TEST(DispatcherTest, NeedsExactlyOneCardType) {
  const auto none = Decode(CardDataMap{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Card data error: expected the data of one card type, got 0");

  // The two names have to differ, because equal keys would collapse into one map entry. Both names
  // are registered and both records well formed, so the count is the only reason left for the
  // error.
  const auto two = Decode(CardDataMap{{kRkName, FromHex("70 00")}, {kKznoName, FromHex("70 00")}});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "Card data error: expected the data of one card type, got 2");
}

TEST(RegistryTest, HoldsTheThreeCardTypes) {
  const CardTypeHandlerMap& handlers = CardTypeHandlers();
  // The exact count makes an added card type fail here. Such a type also costs a further command
  // in the walk, so the refusal lists in the ReadCard tests need the same attention.
  ASSERT_EQ(handlers.size(), 3u);
  // These are fatal assertions because at() below would throw on a missing key.
  ASSERT_TRUE(handlers.contains("MHICard"));
  ASSERT_TRUE(handlers.contains("RKSberCard"));
  ASSERT_TRUE(handlers.contains("KZNOCard"));
  // Applied to the dereferenced handler, typeid gives the dynamic type, so this catches a name
  // registered with another type's handler and would also reject a derived class.
  EXPECT_EQ(typeid(*handlers.at("MHICard")), typeid(MHICardTypeHandler));
  EXPECT_EQ(typeid(*handlers.at("RKSberCard")), typeid(RKCardTypeHandler));
  EXPECT_EQ(typeid(*handlers.at("KZNOCard")), typeid(KZNOCardTypeHandler));
  // Made once: every call gives the same registry.
  EXPECT_EQ(&CardTypeHandlers(), &handlers);
}

// ---- Whole cards: realistic records read through their sequence and decoded.

// What a card of the file's type answers when it is read: the record as
// the card stores it, sized by the card itself.
std::vector<Exchange> CardScript(const tools::CardFile& card) {
  const std::string record = ToHex(card.record);
  // The size is kept in one byte, so the record must not exceed 255 bytes: 168 gives A8, but 256
  // would wrap to 00.
  const std::string size =
      ToHex(std::vector<std::uint8_t>{static_cast<std::uint8_t>(card.record.size())});
  if (card.cardType == "MHICard") {
    // Needs a record of at least three bytes. The handler computes the final length from the third
    // of them, while the script takes it from the record's real size, so a card file whose length
    // byte disagrees with its content fails on the final command.
    const std::vector<std::uint8_t> head(card.record.begin(), card.record.begin() + 3);
    return MhiScript(ToHex(head) + " 90 00", "00 B0 00 00 " + size, record + " 90 00");
  }
  // The 1C in the selection's answer is not used by any later command; only the size after 6C is.
  if (card.cardType == "RKSberCard") {
    return {Answer(kSelectRk, "61 1C"), Answer(kReadRk, "6C " + size),
            Answer("00 B2 01 0C " + size, record + " 90 00")};
  }
  // Whatever is neither MHI nor RK is scripted as KZNO, so a new card type needs its own branch
  // above.
  return {Answer(kSelectKzno, "61 1C"), Answer(kReadKzno, "6C " + size),
          Answer("00 B2 01 14 " + size, record + " 90 00")};
}

// The parameter is the name of a card file in the directory given by TAVRO_CARD_DIR.
class WholeCardTest : public ::testing::TestWithParam<std::string> {};

TEST_P(WholeCardTest, ReadsAndDecodes) {
  const auto card = tools::ReadCardFile(std::filesystem::path(TAVRO_CARD_DIR) / GetParam());
  ASSERT_TRUE(card) << card.error().message;
  // Checked before the type is used, because the handler lookup below would throw and CardScript
  // would treat an unknown type as KZNO.
  ASSERT_TRUE(CardTypeHandlers().contains(card->cardType)) << card->cardType;
  // The limits CardScript relies on: three bytes for the MHI head, and a size that fits in one
  // byte.
  ASSERT_GE(card->record.size(), 3u);
  ASSERT_LE(card->record.size(), 255u);

  ScriptedCard connection(CardScript(*card));
  // The handler is taken from the registry here, so this also checks that the name in the card
  // file leads to a handler able to read that card.
  const auto data = CardTypeHandlers().at(card->cardType)->GetData(connection);
  ASSERT_TRUE(data) << data.error().message;

  // The data goes on exactly as it was read, status bytes included, so the two halves are tested
  // against each other and not just against hand-made input.
  const auto policy = Decode(CardDataMap{{card->cardType, *data}});
  ASSERT_TRUE(policy) << policy.error().message;
  EXPECT_EQ(*policy, card->expected);
}

// A new card file is not found by itself; it is tested only once its name is added to this list.
INSTANTIATE_TEST_SUITE_P(Cards, WholeCardTest,
                         ::testing::Values("mhi_ivanova.card", "mhi_semyonov.card",
                                           "mhi_rimskaya.card", "rk_petrov.card", "rk_vodkin.card",
                                           "kzno_sidorova.card", "kzno_semyonova.card"),
                         [](const auto& test) {
                           // Test names may not contain a dot, so the extension is cut off:
                           // "rk_petrov.card" becomes rk_petrov.
                           return test.param.substr(0, test.param.find('.'));
                         });

// ---- The walk over the card types.

// A refusal of the first command, as a card of another type gives it.
const std::string kUnknownFile = "6A 82";

// The type that read the last card goes first, then the others in the one
// fixed order, MHI, RK, KZNO; each type that does not read the card costs
// its first command, and the scripted card fails on any other order.
TEST(ReadCardTest, TriesTheLastTypeFirstThenTheFixedOrder) {
  // One walk over the types. The script is put together from the refused selections followed by
  // the full read of the card file, if there is one.
  struct Case {
    const char* what;
    std::string file;  // empty: a card of no known type
    // What the caller remembers from the card before; empty when there has been none.
    std::string lastType;
    // The order is part of the expectation, as the scripted card compares the selections one by
    // one. The remembered type appears once, at the front, and is not tried again at its fixed
    // place.
    std::vector<std::string> refused;  // the selections refused before the card's own type
    std::string typeAfter;             // what lastType becomes
  };
  // For example, after KZNO an RK card costs two refusals, KZNO's selection and then MHI's, before
  // RK's own commands start. If no type reads the card, all three selections are refused and the
  // remembered type stays as it was.
  const Case cases[] = {
      {"the same type again: only its own commands",
       "rk_petrov.card",
       "RKSberCard",
       {},
       "RKSberCard"},
      {"no card read yet: MHI first", "mhi_ivanova.card", "", {}, "MHICard"},
      {"no card read yet: RK after MHI", "rk_petrov.card", "", {kSelectFomsRoot}, "RKSberCard"},
      {"no card read yet: KZNO last",
       "kzno_sidorova.card",
       "",
       {kSelectFomsRoot, kSelectRk},
       "KZNOCard"},
      {"after RK, an MHI card", "mhi_ivanova.card", "RKSberCard", {kSelectRk}, "MHICard"},
      {"after MHI, a KZNO card",
       "kzno_sidorova.card",
       "MHICard",
       {kSelectFomsRoot, kSelectRk},
       "KZNOCard"},
      {"after KZNO, an RK card: MHI comes before it",
       "rk_vodkin.card",
       "KZNOCard",
       {kSelectKzno, kSelectFomsRoot},
       "RKSberCard"},
      {"a type that is not registered counts for none",
       "kzno_semyonova.card",
       "SomeCard",
       {kSelectFomsRoot, kSelectRk},
       "KZNOCard"},
      {"a card of no known type after RK: every type once, RK kept",
       "",
       "RKSberCard",
       {kSelectRk, kSelectFomsRoot, kSelectKzno},
       "RKSberCard"},
      {"a card of no known type before any: every type once in order",
       "",
       "",
       {kSelectFomsRoot, kSelectRk, kSelectKzno},
       ""},
  };
  for (const Case& c : cases) {
    // Adds the case's description to failures within this pass of the loop. A fatal assertion
    // still leaves the whole test, so the cases after it are not run.
    SCOPED_TRACE(c.what);
    std::vector<Exchange> script;
    // One refused selection per type is enough, since a handler stops at its first refused
    // command.
    for (const std::string& select : c.refused) {
      script.push_back(Answer(select, kUnknownFile));
    }
    std::string expectedType;
    Bytes expectedData;
    if (!c.file.empty()) {
      const auto file = tools::ReadCardFile(std::filesystem::path(TAVRO_CARD_DIR) / c.file);
      ASSERT_TRUE(file) << file.error().message;
      const auto own = CardScript(*file);
      script.insert(script.end(), own.begin(), own.end());
      expectedType = file->cardType;
      // The last answer as it came: the record and its status bytes.
      expectedData = file->record;
      expectedData.insert(expectedData.end(), {0x90, 0x00});
    }
    ScriptedCard card(script);
    // ReadCard changes its argument when a type succeeds, so it gets a copy and the table entry
    // stays const.
    std::string lastType = c.lastType;
    const auto data = ReadCard(card, lastType);
    // Stands before the branch so that it covers both outcomes: a successful read stores the type
    // found, a failed walk leaves the old value.
    EXPECT_EQ(lastType, c.typeAfter);
    // When no type fits, the error is the plain read error of the last refusal, and there is no
    // data to compare.
    if (c.file.empty()) {
      ASSERT_FALSE(data);
      EXPECT_EQ(data.error().message, kError);
      continue;
    }
    ASSERT_TRUE(data) << data.error().message;
    // Exactly one entry, keyed by the type that read the card, which is the form Decode requires.
    ASSERT_EQ(data->size(), 1u);
    ASSERT_TRUE(data->contains(expectedType));
    EXPECT_EQ(ToHex(data->at(expectedType)), ToHex(expectedData));
  }
}

// A transmit error ends only the type it happened in: the next type is
// tried on the same card, and the error of the type tried last comes back.
TEST(ReadCardTest, ATransmitErrorEndsOnlyItsTypeAndTheLastOneComesBack) {
  // The two transmit errors carry different texts and an ordinary refusal lies between them, so
  // the message that comes back shows which attempt it belongs to. Had the walk stopped at the
  // first error, the scripted card would also report the unused exchanges.
  ScriptedCard card({TransmitError(kSelectFomsRoot, kTransmitError),
                     Answer(kSelectRk, kUnknownFile),
                     TransmitError(kSelectKzno, "SCardTransmit: 80100069 Card was removed.")});
  // MHI is first in the fixed order as well, so the selections follow as MHI, RK, KZNO.
  std::string lastType = "MHICard";
  const auto data = ReadCard(card, lastType);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message, "SCardTransmit: 80100069 Card was removed.");
  // A walk that ends in a transmit error keeps the remembered type too, so the next card is again
  // tried as MHI first.
  EXPECT_EQ(lastType, "MHICard");
}

}  // namespace
}  // namespace tavro::card_reader::card_type

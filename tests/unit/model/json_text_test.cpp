#include "model/json_text.hpp"

#include <gtest/gtest.h>

namespace tavro::model::json {
namespace {

struct StringCase {
  std::string input;
  std::string json;
};

class JsonStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonStringTest, EscapesExactlyAsThePageExpects) {
  std::string out = "prefix:";
  AppendString(out, GetParam().input);
  EXPECT_EQ(out, "prefix:" + GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonStringTest,
    ::testing::Values(
        StringCase{"", R"("")"}, StringCase{"plain text 123", R"("plain text 123")"},
        StringCase{"q\"b\\s/", R"("q\"b\\s/")"},  // the solidus stays
        StringCase{"\n\r\t", R"("\n\r\t")"},
        StringCase{std::string("\0\x01\x08\x0B\x0C\x1F", 6),
                   R"("\u0000\u0001\u0008\u000b\u000c\u001f")"},
        StringCase{"\x7F", "\"\x7F\""},  // DEL is not escaped
        StringCase{"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
        StringCase{"Иванов Пётр", R"("Иванов Пётр")"}, StringCase{"😀", R"("😀")"},
        StringCase{"\u2027\u2028\u2029\u202A", "\"\u2027\\u2028\\u2029\u202A\""},
        StringCase{"\uFFFD", "\"\uFFFD\""},  // a real U+FFFD passes unchanged
        // Every byte outside valid UTF-8 becomes \ufffd on its own.
        StringCase{"a\xFF\x62", R"("a\ufffdb")"}, StringCase{"\x80", R"("\ufffd")"},
        StringCase{"\xC0\xAF", R"("\ufffd\ufffd")"},                 // overlong '/'
        StringCase{"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},       // overlong 3-byte
        StringCase{"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},       // surrogate D800
        StringCase{"\xED\xBF\xBF\x78", R"("\ufffd\ufffd\ufffdx")"},  // surrogate DFFF
        StringCase{"\xD0", R"("\ufffd")"},                           // truncated at end
        StringCase{"\xE4\xB8\x3C", R"("\ufffd\ufffd\u003c")"},       // truncated before ASCII
        StringCase{"\xF0\x9F\x98\xD0\x96", R"("\ufffd\ufffd\ufffdЖ")"},
        StringCase{"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}));  // past U+10FFFF

TEST(JsonTextTest, PolicyHasEveryMemberInOrderWithoutSpaces) {
  const Policy p{"BARCODE_SCANNER", "card", "Иван",  "Иванов",           "Иванович",
                 "25.10.1977",      1,      "OMS20", "1234567890123456", "01.02.2010",
                 "123-456 <&>"};
  EXPECT_EQ(ToJson(p),
            R"({"device":"BARCODE_SCANNER","card":"card","name":"Иван","surname":"Иванов",)"
            R"("patronymic":"Иванович","birthDate":"25.10.1977","gender":1,"policyType":"OMS20",)"
            R"("policyNumber":"1234567890123456","policyIssueDate":"01.02.2010",)"
            R"("insuranceAccountNumber":"123-456 \u003c\u0026\u003e"})");
}

TEST(JsonTextTest, ZeroPolicyStillCarriesAllElevenMembers) {
  EXPECT_EQ(ToJson(Policy{}),
            R"({"device":"","card":"","name":"","surname":"","patronymic":"","birthDate":"",)"
            R"("gender":0,"policyType":"","policyNumber":"","policyIssueDate":"",)"
            R"("insuranceAccountNumber":""})");
  Policy p;
  p.Gender = 255;  // a card's gender byte is passed through as it is
  EXPECT_NE(ToJson(p).find(R"("gender":255,)"), std::string::npos);
}

TEST(JsonTextTest, ReaderListsAndMessages) {
  const std::vector<Reader> none;
  EXPECT_EQ(ToJson(none), "[]");
  const std::vector<Reader> scanner = {{"scanner", true}};
  EXPECT_EQ(ToJson(scanner), R"([{"name":"scanner","card":true}])");
  const std::vector<Reader> two = {{"ACS \"ACR38U\" 00", false}, {"scanner", true}};
  EXPECT_EQ(ToJson(two),
            R"([{"name":"ACS \"ACR38U\" 00","card":false},{"name":"scanner","card":true}])");

  EXPECT_EQ(ToJson(CardReaders{.Data = two}),
            R"({"type":"readers","data":[{"name":"ACS \"ACR38U\" 00","card":false},)"
            R"({"name":"scanner","card":true}]})");
  Policy p;
  p.Number = "1";
  EXPECT_EQ(ToJson(CardData{.Data = p}),
            R"({"type":"data","data":{"device":"","card":"","name":"","surname":"",)"
            R"("patronymic":"","birthDate":"","gender":0,"policyType":"","policyNumber":"1",)"
            R"("policyIssueDate":"","insuranceAccountNumber":""}})");
}

}  // namespace
}  // namespace tavro::model::json

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/messages.hpp"

namespace tavro::model {
namespace {

using ::testing::HasSubstr;

TEST(InputMessageTest, ReadsTheTypeOfTheFirstValue) {
  struct Case {
    std::string text;
    std::string type;
  };
  const Case cases[] = {
      {R"({"type":"readers"})", "readers"},
      {R"({"type":"readers","data":[1,{"x":null}],"other":true})", "readers"},
      {R"({"TYPE":"readers"})", "readers"},
      {R"({"tYpE":"Readers"})", "Readers"},
      {R"({"type":"a","type":"b"})", "b"},   // a later duplicate wins
      {R"({"type":"a","type":null})", "a"},  // null leaves it unchanged
      {R"({})", ""},
      {R"({"other":"readers"})", ""},
      {" \n\t{\"type\":\"readers\"} trailing {garbage", "readers"},  // first value only
      {R"({"type":"readers"}{"type":"other"})", "readers"},
      {R"({"type":"\u0072eaders"})", "readers"},
      {"{\"type\":\"bad\xFF\"}", "bad\uFFFD"},
  };
  for (const Case& c : cases) {
    auto message = ParseInputMessage(c.text);
    ASSERT_TRUE(message.has_value()) << c.text << ": " << message.error().message;
    EXPECT_EQ(message->Type, c.type) << c.text;
  }
}

TEST(InputMessageTest, RejectsWhatIsNotAMessage) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"not json", "invalid character 'n' at line 1, column 1"},
      {R"({"type":"readers")", "unexpected end of JSON input"},
      {R"({"type":1})", R"(field "type": expected a string, found a number)"},
      {R"({"type":true})", R"(field "type": expected a string, found a boolean)"},
      {R"({"type":{"a":1}})", R"(field "type": expected a string, found an object)"},
      {R"({"type":["readers"]})", R"(field "type": expected a string, found an array)"},
      {R"(["readers"])", "the top-level JSON value must be an object, found an array"},
      {R"("readers")", "the top-level JSON value must be an object, found a string"},
      {"null", "the top-level JSON value must be an object, found null"},
      {"42", "the top-level JSON value must be an object, found a number"},
      // A syntax error wins over an earlier type error.
      {R"({"type":1,})", "invalid character '}' at line 1, column 11 (trailing comma)"},
  };
  for (const Case& c : cases) {
    auto message = ParseInputMessage(c.text);
    ASSERT_FALSE(message.has_value()) << c.text;
    EXPECT_THAT(message.error().message, HasSubstr(c.error)) << c.text;
  }
}

}  // namespace
}  // namespace tavro::model

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace tavro::config {
namespace {

struct CommandLineCase {
  std::vector<std::string> args;
  std::string path;   // when it parses
  std::string error;  // the complaint otherwise
};

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, ParsesTheOneOption) {
  const CommandLineCase& c = GetParam();
  auto parsed = ParseCommandLine(c.args);
  if (c.error.empty()) {
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(*parsed, c.path);
  } else {
    ASSERT_FALSE(parsed.has_value()) << *parsed;
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineTest,
    ::testing::Values(
        CommandLineCase{{}, "conf.json", ""},
        CommandLineCase{{"-confFilePath", "a.json"}, "a.json", ""},
        CommandLineCase{{"--confFilePath", "a.json"}, "a.json", ""},
        CommandLineCase{{"-confFilePath=a.json"}, "a.json", ""},
        CommandLineCase{{"--confFilePath=a=b.json"}, "a=b.json", ""},
        CommandLineCase{{"-confFilePath="}, "", ""},
        CommandLineCase{{"-confFilePath", "-h"}, "-h", ""},  // the next argument is the value
        CommandLineCase{{"-confFilePath", "a", "-confFilePath", "b"}, "b", ""},
        // The first non-option ends parsing; what follows is not looked at.
        CommandLineCase{{"extra", "-confFilePath", "a.json"}, "conf.json", ""},
        CommandLineCase{{"-", "-bogus"}, "conf.json", ""},
        CommandLineCase{{"--", "-confFilePath", "a.json"}, "conf.json", ""},
        CommandLineCase{{"-confFilePath", "a.json", "--", "-bogus"}, "a.json", ""},
        CommandLineCase{{"-confFilePath", "a.json", "rest", "-bogus"}, "a.json", ""},
        // Complaints.
        CommandLineCase{{"-h"}, "", "flag: help requested"},
        CommandLineCase{{"-help"}, "", "flag: help requested"},
        CommandLineCase{{"--help"}, "", "flag: help requested"},
        CommandLineCase{{"-h=1"}, "", "flag: help requested"},
        CommandLineCase{{"-bogus"}, "", "flag provided but not defined: -bogus"},
        CommandLineCase{{"-conffilepath", "a"}, "", "flag provided but not defined: -conffilepath"},
        CommandLineCase{{"-confFilePath"}, "", "flag needs an argument: -confFilePath"},
        CommandLineCase{{"---confFilePath"}, "", "bad flag syntax: ---confFilePath"},
        CommandLineCase{{"-=x"}, "", "bad flag syntax: -=x"},
        CommandLineCase{{"-confFilePath", "a", "-x"}, "", "flag provided but not defined: -x"}));

TEST(UsageTest, NamesTheOptionAndItsDefault) {
  const std::string usage = Usage("scanner_console");
  EXPECT_EQ(usage.rfind("Usage of scanner_console:\n", 0), 0u) << usage;
  EXPECT_NE(usage.find("-confFilePath string"), std::string::npos);
  EXPECT_NE(usage.find("(default \"conf.json\")"), std::string::npos);
}

}  // namespace
}  // namespace tavro::config

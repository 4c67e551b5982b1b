#include <gtest/gtest.h>

#include "config/config.hpp"

namespace tavro::config {
namespace {

struct CommandLineCase {
  std::vector<std::string> args;
  std::string path;   // when it parses
  std::string error;  // the complaint otherwise
  bool check = false;
  bool checkJson = false;
  int checkScanSeconds = 0;
};

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, ParsesTheOneOption) {
  const CommandLineCase& c = GetParam();
  auto parsed = ParseCommandLine(c.args);
  if (c.error.empty()) {
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->confFilePath, c.path);
    EXPECT_EQ(parsed->check, c.check);
    EXPECT_EQ(parsed->checkJson, c.checkJson);
    EXPECT_EQ(parsed->checkScanSeconds, c.checkScanSeconds);
  } else {
    ASSERT_FALSE(parsed.has_value()) << parsed->confFilePath;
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
        // The check's options: booleans take a value only after "=", as Go's do.
        CommandLineCase{{"-check"}, "conf.json", "", true},
        CommandLineCase{{"--check", "-confFilePath", "a.json"}, "a.json", "", true},
        CommandLineCase{{"-check=false"}, "conf.json", "", false},
        CommandLineCase{{"-check", "false"}, "conf.json", "", true},  // "false" ends the options
        CommandLineCase{{"-check=T", "-checkJson"}, "conf.json", "", true, true},
        CommandLineCase{{"-check", "-checkScan", "30"}, "conf.json", "", true, false, 30},
        CommandLineCase{{"-checkScan=0", "-check"}, "conf.json", "", true, false, 0},
        // Complaints.
        CommandLineCase{
            {"-check=yes"}, "", "invalid boolean value \"yes\" for -check: parse error"},
        CommandLineCase{
            {"-checkScan", "ten"}, "", "invalid value \"ten\" for flag -checkScan: parse error"},
        CommandLineCase{
            {"-checkScan=-1"}, "", "invalid value \"-1\" for flag -checkScan: parse error"},
        CommandLineCase{{"-checkScan"}, "", "flag needs an argument: -checkScan"},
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
  for (const char* option : {"-check\n", "-checkJson\n", "-checkScan seconds\n"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace tavro::config

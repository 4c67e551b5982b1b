// -check of each of the six programs: the command line, the exit status and
// the two forms of the report, on what every program checks the same way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/check_report.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Program {
  std::string name;
  std::string path;
};

const Program kPrograms[] = {
    {"card_reader_console", TAVRO_CARD_READER_CONSOLE_PATH},
    {"scanner_console", TAVRO_SCANNER_CONSOLE_PATH},
    {"mix_console", TAVRO_MIX_CONSOLE_PATH},
    {"card_reader_service", TAVRO_CARD_READER_SERVICE_PATH},
    {"scanner_service", TAVRO_SCANNER_SERVICE_PATH},
    {"mix_service", TAVRO_MIX_SERVICE_PATH},
};

class CheckProgramsTest : public ::testing::TestWithParam<Program> {
 protected:
  struct Run {
    testing::Process::Exit exit;
    std::string out;
    std::string err;
  };

  Run run(const std::vector<std::string>& options) {
    std::vector<std::string> argv{GetParam().path};
    argv.insert(argv.end(), options.begin(), options.end());
    testing::Process process(argv, dir_.path());
    Run result;
    result.exit = process.Wait(std::chrono::seconds(30));
    result.out = process.Stdout();
    result.err = process.Stderr();
    return result;
  }

  testing::TempDir dir_;
};

TEST_P(CheckProgramsTest, ReportsTheConfigurationAndEndsWithoutServing) {
  // The typo keeps use_ws's default, which the report says; a free port, so
  // that the web front's check finds nothing of another test's there.
  const std::string port = std::to_string(testing::FreePort());
  testing::WriteFile(dir_ / "conf.json",
                     R"({"server":{"server_port":)" + port +
                         R"(,"use_wss":true,"allowed_hosts":"mis.clinic.test"}})");
  const Run json = run({"-check", "-checkJson"});
  ASSERT_FALSE(json.exit.timedOut);
  ASSERT_TRUE(json.exit.status == 0 || json.exit.status == 1) << json.exit.status << json.err;
  const auto parsed = testing::ParseCheckReport(json.out);
  ASSERT_TRUE(parsed) << parsed.error().message;
  const testing::CheckReport& report = *parsed;
  EXPECT_EQ(report.program, GetParam().name);
  const bool failed = report.status == "fail";
  EXPECT_EQ(json.exit.status, failed ? 1 : 0) << json.out;

  const auto file = report.Of("config.file");
  ASSERT_EQ(file.size(), 1u) << json.out;
  EXPECT_EQ(file[0].status, "ok");
  EXPECT_EQ(file[0].detail, (dir_ / "conf.json").string() + " read");
  const auto members = report.Of("config.members");
  ASSERT_EQ(members.size(), 1u) << json.out;
  EXPECT_EQ(members[0].status, "warn");
  EXPECT_THAT(members[0].fix, HasSubstr("\"server.use_ws\""));
  EXPECT_THAT(report.Of("config.server").at(0).detail,
              HasSubstr("port - " + port +
                        ", use ssl - false, certificate file path - cert.pem, "
                        "key file path - key.pem, use ws - false"));
  EXPECT_EQ(report.Of("origins").at(0).status, "ok");

  // The text form holds the same checks.
  const Run text = run({"--check", "-confFilePath", (dir_ / "conf.json").string()});
  EXPECT_EQ(text.exit.status, json.exit.status);
  EXPECT_THAT(text.out, StartsWith("Check of " + GetParam().name + " "));
  EXPECT_THAT(text.out, HasSubstr("\nwarn    config.members"));
  EXPECT_THAT(text.out, HasSubstr("-> Did you mean \"server.use_ws\"? Correct the name.\n"));
}

TEST_P(CheckProgramsTest, AConfigurationThatCannotBeReadFailsAndABadCommandLineIsTwo) {
  const Run missing = run({"-check", "-checkJson", "-confFilePath", "missing.json"});
  EXPECT_EQ(missing.exit.status, 1) << missing.out << missing.err;
  const auto report = testing::ParseCheckReport(missing.out);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->status, "fail");
  EXPECT_EQ(report->Of("config.file").at(0).status, "fail");
  EXPECT_EQ(report->Of("origins").at(0).status, "skipped");

  const Run bad = run({"-check", "-checkScan", "soon"});
  EXPECT_EQ(bad.exit.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_THAT(bad.err, StartsWith("invalid value \"soon\" for flag -checkScan: parse error\n"
                                  "Usage of "));
  EXPECT_THAT(bad.err, HasSubstr("  -checkJson\n"));
}

INSTANTIATE_TEST_SUITE_P(Six, CheckProgramsTest, ::testing::ValuesIn(kPrograms),
                         [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace tavro

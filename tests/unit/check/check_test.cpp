#include "check/check.hpp"

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "check/config_check.hpp"
#include "check/log_check.hpp"
#include "support/temp_dir.hpp"

namespace tavro::check {

void PrintTo(const Result& result, std::ostream* out) {
  *out << result.id << " " << StatusName(result.status) << ": " << result.detail << " | "
       << result.fix;
}

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

Report sample(Status second) {
  return {"scanner_service",
          "1.2.3",
          "Test OS",
          {{"version", Status::Ok, "scanner_service 1.2.3", ""},
           {"web_front.port", second, "port 5000 is held by \"x\" <pid 7>\n", "Stop it."},
           {"scanner.scan", Status::Skipped, "no wait asked for", ""}}};
}

TEST(ReportTest, TextHasALinePerCheckTheFixBeneathAndTheCounts) {
  const std::string text = Text(sample(Status::Warn));
  EXPECT_THAT(text, HasSubstr("Check of scanner_service 1.2.3 on Test OS\n"));
  EXPECT_THAT(text, HasSubstr("\nok      version         scanner_service 1.2.3\n"));
  EXPECT_THAT(text, HasSubstr("\nwarn    web_front.port  port 5000"));
  EXPECT_THAT(text, HasSubstr("\n                        -> Stop it.\n"));
  EXPECT_THAT(text, HasSubstr("\n1 ok, 1 warning, 0 failed, 1 skipped\n"));
}

TEST(ReportTest, JsonCarriesEveryCheckAndTheWorstStatus) {
  struct Case {
    Status second;
    std::string_view overall;
    int exit;
  };
  for (const Case c : {Case{Status::Ok, "ok", 0}, Case{Status::Warn, "warn", 0},
                       Case{Status::Skipped, "ok", 0}, Case{Status::Fail, "fail", 1}}) {
    const Report report = sample(c.second);
    EXPECT_EQ(ExitStatus(report), c.exit);
    const std::string json = Json(report);
    const boost::json::object parsed = boost::json::parse(json).as_object();
    EXPECT_EQ(parsed.at("program").as_string(), "scanner_service");
    EXPECT_EQ(parsed.at("version").as_string(), "1.2.3");
    EXPECT_EQ(parsed.at("system").as_string(), "Test OS");
    EXPECT_EQ(parsed.at("status").as_string(), c.overall) << json;
    const auto& checks = parsed.at("checks").as_array();
    ASSERT_EQ(checks.size(), report.checks.size());
    for (std::size_t i = 0; i < checks.size(); ++i) {
      const auto& check = checks[i].as_object();
      EXPECT_EQ(check.at("id").as_string(), report.checks[i].id);
      EXPECT_EQ(check.at("status").as_string(), StatusName(report.checks[i].status));
      EXPECT_EQ(check.at("detail").as_string(), report.checks[i].detail);
      EXPECT_EQ(check.at("fix").as_string(), report.checks[i].fix);
    }
  }
}

class ConfigCheckTest : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    const auto path = dir_ / "conf.json";
    testing::WriteFile(path, text);
    return path.string();
  }

  testing::TempDir dir_;
};

TEST_F(ConfigCheckTest, AReadFileGivesTheSettingsAfterTheDefaultsAndItsUnknownMembers) {
  const std::string path = write(
      R"({"server":{"server_prot":8080,"use_ws":true},"device":{"serial_port":"/dev/ttyACM0"}})");
  const ConfigFound found = CheckConfiguration(path);
  ASSERT_TRUE(found.config.has_value());
  EXPECT_EQ(found.config->Server.Port, 5000);  // the typo kept the default
  EXPECT_EQ(found.path, path);
  EXPECT_EQ(
      found.results,
      (Results{
          {"config.file", Status::Ok, path + " read", ""},
          {"config.server", Status::Ok, "Server config: " + found.config->Server.String(), ""},
          {"config.device", Status::Ok, "Device config: serial port - /dev/ttyACM0", ""},
          {"config.log", Status::Ok, "Log config: " + found.config->Log.String(), ""},
          {"config.members", Status::Warn,
           "unknown member \"server.server_prot\" is ignored: its setting keeps the default",
           "Did you mean \"server.server_port\"? Correct the name."},
      }));
}

TEST_F(ConfigCheckTest, AFileThatCannotBeReadFailsWithTheStartsError) {
  const std::string missing = (dir_ / "missing.json").string();
  const ConfigFound absent = CheckConfiguration(missing);
  EXPECT_FALSE(absent.config.has_value());
  EXPECT_EQ(
      absent.results,
      (Results{{"config.file", Status::Fail,
                missing + ": Config read error: open " + missing + ": No such file or directory",
                "Create the file, or name the one to use with -confFilePath."}}));

  const ConfigFound broken = CheckConfiguration(write(R"({"server":{"server_port":"x"}})"));
  EXPECT_FALSE(broken.config.has_value());
  ASSERT_EQ(broken.results.size(), 1u);
  EXPECT_EQ(broken.results[0].status, Status::Fail);
  EXPECT_THAT(broken.results[0].detail,
              HasSubstr(": Config read error: field \"server.server_port\": expected an integer"));
  EXPECT_THAT(broken.results[0].fix, HasSubstr("Correct the file"));
}

TEST(OriginsCheckTest, SaysWhoMayReadAndWhatNeverMatches) {
  struct Case {
    std::string allowed;
    std::vector<Status> statuses;
    std::string detail;  // of the last result
  };
  const Case cases[] = {
      {"*", {Status::Warn}, "a page of any site open in the browser may read the record"},
      {"mis.clinic.test", {Status::Ok}, "pages from \"mis.clinic.test\" may use the service"},
      {"mis.clinic.test,portal.test:8443",
       {Status::Ok},
       "\"mis.clinic.test\", \"portal.test:8443\""},
      {"https://mis.clinic.test",
       {Status::Ok, Status::Warn},
       "\"https://mis.clinic.test\" never matches"},
      {"a.test, b.test", {Status::Ok, Status::Warn}, "\" b.test\" never matches"},
      {"a.test,", {Status::Ok, Status::Warn}, "an empty entry"},
  };
  for (const Case& c : cases) {
    model::config::Config config;
    config.Server.AllowedHosts = c.allowed;
    const Results results = CheckOrigins(&config);
    std::vector<Status> statuses;
    for (const Result& result : results) {
      statuses.push_back(result.status);
      EXPECT_EQ(result.id, "origins");
      EXPECT_EQ(result.fix.empty(), result.status == Status::Ok) << result.detail;
    }
    EXPECT_EQ(statuses, c.statuses) << c.allowed;
    ASSERT_FALSE(results.empty());
    EXPECT_THAT(results.back().detail, HasSubstr(c.detail)) << c.allowed;
  }
  EXPECT_EQ(CheckOrigins(nullptr)[0].status, Status::Skipped);
}

TEST(LogCheckTest, SaysWhereTheLogGoesAndWhetherItCan) {
  using Path = std::filesystem::path;
  const Path folder = std::filesystem::absolute(Path("logs")).lexically_normal();
  const Path file = folder / "tavro.log";
  struct Case {
    std::string name;
    std::optional<bool> fileKind;    // what is at the file's path
    std::optional<bool> folderKind;  // what is at its folder's path
    bool writable;
    model::Result<std::uintmax_t> free;
    std::vector<Status> statuses;
    std::string detail;  // of the first result
  };
  const auto denied = model::Fail("access: Permission denied");
  const Case cases[] = {
      {"existing file", false, true, true, 1ull << 30, {Status::Ok, Status::Ok}, ", writable"},
      {"new file", std::nullopt, true, true, 1ull << 30, {Status::Ok, Status::Ok}, "not there yet"},
      {"read-only file",
       false,
       true,
       false,
       1ull << 30,
       {Status::Fail},
       "may not write: access: Permission denied"},
      {"read-only folder",
       std::nullopt,
       true,
       false,
       1ull << 30,
       {Status::Fail},
       "may not create it"},
      {"no folder", std::nullopt, std::nullopt, true, 1ull << 30, {Status::Fail}, "does not exist"},
      {"a folder", true, true, true, 1ull << 30, {Status::Fail}, "which is a folder"},
      {"disk nearly full",
       false,
       true,
       true,
       49ull << 20,
       {Status::Ok, Status::Warn},
       ", writable"},
      {"room unknown", false, true, true, denied, {Status::Ok, Status::Warn}, ", writable"},
  };
  for (const Case& c : cases) {
    const Disk disk{
        .writable = [&](const Path&) -> model::Status {
          if (c.writable) {
            return {};
          }
          return denied;
        },
        .isFolder = [&](const Path& path) { return path == file ? c.fileKind : c.folderKind; },
        .freeBytes =
            [&](const Path& path) {
              EXPECT_EQ(path, folder);
              return c.free;
            },
    };
    model::config::Config config;
    config.Log.WriteToFile = true;
    config.Log.LogFilePath = "logs/tavro.log";
    const Results results = CheckLog(&config, Program{"scanner_service", true, false, true}, disk);
    std::vector<Status> statuses;
    for (const Result& result : results) {
      statuses.push_back(result.status);
      EXPECT_EQ(result.fix.empty(), result.status == Status::Ok) << c.name;
    }
    EXPECT_EQ(statuses, c.statuses) << c.name;
    ASSERT_FALSE(results.empty());
    EXPECT_THAT(results[0].detail, HasSubstr(c.detail)) << c.name;
    if (!c.writable) {
      EXPECT_THAT(results[0].fix, HasSubstr("the service's user")) << c.name;
    }
  }
}

TEST(LogCheckTest, WithoutAFileTheLogGoesWhereTheHostSendsIt) {
  model::config::Config config;
  const Disk untouched{};  // calling any of it would throw
  const Results console = CheckLog(&config, Program{"scanner_console"}, untouched);
  ASSERT_EQ(console.size(), 1u);
  EXPECT_EQ(console[0].status, Status::Ok);
  EXPECT_EQ(console[0].detail, "to " + DefaultLogDestination(Program{"scanner_console"}));
  EXPECT_THAT(DefaultLogDestination(Program{"scanner_service", true}),
              Not(DefaultLogDestination(Program{"scanner_console"})));
  EXPECT_EQ(CheckLog(nullptr, Program{}, untouched)[0].status, Status::Skipped);
  EXPECT_THAT(OperatingSystem(), Not(IsEmpty()));
}

}  // namespace
}  // namespace tavro::check

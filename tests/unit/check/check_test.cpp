#include "check/check.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#ifdef __linux__
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "check/config_check.hpp"
#include "check/log_check.hpp"
#include "http/origin.hpp"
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
      // Browsers send the host in lower case and leave out the scheme's own
      // port; the service compares exactly.
      {"MIS.clinic.example",
       {Status::Ok, Status::Warn},
       "\"MIS.clinic.example\" never matches: a page there sends the origin "
       "\"https://mis.clinic.example\""},
      {"host:443", {Status::Ok, Status::Warn}, "sends the origin \"https://host\""},
      {"a.test,host:80", {Status::Ok, Status::Warn}, "sends the origin \"http://host\""},
      {"a.test,*", {Status::Ok, Status::Warn}, "\"*\" never matches"},
      {"portal.test:8443,[::1]:8080,10.0.0.5", {Status::Ok}, "\"10.0.0.5\""},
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
    // Where the check finds no dead entry, the service admits a page of
    // every entry; where it suggests an entry, the service admits that.
    const http::OriginRule service(c.allowed);
    for (const std::string& entry : http::SplitAllowedHosts(c.allowed)) {
      const auto origins = OriginsOfPagesAt(entry);
      if (c.statuses.size() == 1 && c.statuses[0] == Status::Ok) {
        ASSERT_FALSE(origins.empty()) << entry;
        EXPECT_TRUE(service.Allows(origins.front())) << entry;
      }
    }
    if (results.back().fix.starts_with("Write the entry as browsers send it: ")) {
      const std::string fix = results.back().fix;
      const std::string suggested =
          fix.substr(fix.find('"') + 1, fix.rfind('"') - fix.find('"') - 1);
      const auto origins = OriginsOfPagesAt(suggested);
      ASSERT_FALSE(origins.empty()) << suggested;
      EXPECT_TRUE(http::OriginRule(suggested).Allows(origins.front())) << suggested;
    }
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
    bool opens;                      // the log's open of the file
    bool rotates;                    // a rotation's new file and rename in the folder
    model::Result<std::uintmax_t> free;
    std::vector<Status> statuses;
    std::string detail;  // of the first result
  };
  const auto denied = model::Fail("open: Permission denied");
  const auto room = 1ull << 30;
  const Case cases[] = {
      {"existing file", false, true, true, true, room, {Status::Ok, Status::Ok}, ", writable"},
      {"new file", std::nullopt, true, true, true, room, {Status::Ok, Status::Ok}, "not there yet"},
      {"read-only file in a writable folder",
       false,
       true,
       false,
       true,
       room,
       {Status::Warn, Status::Ok},
       "may not write: open: Permission denied; the log moves it aside"},
      {"read-only file and folder",
       false,
       true,
       false,
       false,
       room,
       {Status::Fail},
       "may not write: open: Permission denied; nor its folder"},
      {"writable file in a read-only folder",
       false,
       true,
       true,
       false,
       room,
       {Status::Fail},
       "writable, but a rotation cannot renew it in its folder: open: Permission denied"},
      {"new file in a read-only folder",
       std::nullopt,
       true,
       false,
       false,
       room,
       {Status::Fail},
       "may not create it: open: Permission denied"},
      // The log makes a missing folder: fine where it can.
      {"no folder",
       std::nullopt,
       std::nullopt,
       false,
       true,
       room,
       {Status::Ok, Status::Ok},
       "not there yet, nor its folder"},
      {"no folder, and none can be made",
       std::nullopt,
       std::nullopt,
       false,
       false,
       room,
       {Status::Fail},
       "does not exist, and the service's user may not create it: open: Permission denied"},
      {"a folder", true, true, true, true, room, {Status::Fail}, "which is a folder"},
      {"disk nearly full",
       false,
       true,
       true,
       true,
       49ull << 20,
       {Status::Ok, Status::Warn},
       ", writable"},
      {"room unknown", false, true, true, true, denied, {Status::Ok, Status::Warn}, ", writable"},
  };
  for (const Case& c : cases) {
    const Disk disk{
        .open = [&](const Path& path) -> model::Status {
          EXPECT_EQ(path, file);
          EXPECT_TRUE(c.folderKind.has_value()) << "opened where there is no folder";
          if (c.opens) {
            return {};
          }
          return denied;
        },
        .rotate = [&](const Path& path) -> model::Status {
          EXPECT_EQ(path, folder);
          if (c.rotates) {
            return {};
          }
          return denied;
        },
        .isFolder = [&](const Path& path) -> std::optional<bool> {
          return path == file ? c.fileKind : path == folder ? c.folderKind : true;
        },
        .freeBytes =
            [&](const Path& path) {
              // The nearest folder that is there.
              EXPECT_EQ(path, c.folderKind ? folder : folder.parent_path());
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
    if (results[0].status != Status::Ok && c.fileKind != std::optional<bool>(true)) {
      EXPECT_THAT(results[0].fix, HasSubstr("the service's user")) << c.name;
    }
  }
}

#ifdef __linux__
// The real disk, through the log's own open and rename: a file the log could
// append to in a folder where a rotation cannot make its new file fails; a
// missing file in a writable folder is fine and stays missing. Root passes
// every mode, so the folder is made immutable for it instead.
class RealLogDiskTest : public ::testing::Test {
 protected:
  // Takes writing away from `path`: its mode, and for root its immutable flag.
  void ReadOnly(const std::filesystem::path& path) {
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (::geteuid() == 0) {
      SetImmutable(path, true);
      locked_.push_back(path);
    }
  }

  ~RealLogDiskTest() override {
    for (const auto& path : locked_) {
      SetImmutable(path, false);
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
  }

  static void SetImmutable(const std::filesystem::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    int flags = 0;
    ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << std::strerror(errno);
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);
    ::close(fd);
  }

  Results Check(const std::filesystem::path& file) {
    model::config::Config config;
    config.Log.WriteToFile = true;
    config.Log.LogFilePath = file.string();
    return CheckLog(&config, Program{"scanner_console"}, RealDisk());
  }

  testing::TempDir dir_;
  std::vector<std::filesystem::path> locked_;
};

TEST_F(RealLogDiskTest, JudgesTheFileAndItsFolderAsTheLogUsesThem) {
  const auto writable = dir_ / "writable";
  const auto locked = dir_ / "locked";
  std::filesystem::create_directories(writable);
  std::filesystem::create_directories(locked);
  std::ofstream(locked / "tavro.log") << "an entry\n";
  ReadOnly(locked);

  const Results missing = Check(writable / "tavro.log");
  ASSERT_FALSE(missing.empty());
  EXPECT_EQ(missing[0].status, Status::Ok) << missing[0].detail;
  EXPECT_THAT(missing[0].detail, HasSubstr("not there yet; its folder is writable"));
  // Left as it was: no log file, no trial file.
  EXPECT_TRUE(std::filesystem::is_empty(writable));

  const Results inLocked = Check(locked / "tavro.log");
  ASSERT_FALSE(inLocked.empty());
  EXPECT_EQ(inLocked[0].status, Status::Fail) << inLocked[0].detail;
  EXPECT_THAT(inLocked[0].detail, HasSubstr("writable, but a rotation cannot renew it"));
  std::ifstream kept(locked / "tavro.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "an entry\n");

  // A missing folder the log would make, with its parent: tried, and undone.
  const Results newFolders = Check(writable / "a" / "b" / "tavro.log");
  ASSERT_FALSE(newFolders.empty());
  EXPECT_EQ(newFolders[0].status, Status::Ok) << newFolders[0].detail;
  EXPECT_THAT(newFolders[0].detail, HasSubstr("nor its folder"));
  EXPECT_TRUE(std::filesystem::is_empty(writable));
  const Results noFolderHere = Check(locked / "a" / "tavro.log");
  ASSERT_FALSE(noFolderHere.empty());
  EXPECT_EQ(noFolderHere[0].status, Status::Fail) << noFolderHere[0].detail;
  EXPECT_THAT(noFolderHere[0].detail, HasSubstr("does not exist, and this user may not create it"));

  const Results newInLocked = Check(locked / "new.log");
  ASSERT_FALSE(newInLocked.empty());
  EXPECT_EQ(newInLocked[0].status, Status::Fail) << newInLocked[0].detail;
  EXPECT_THAT(newInLocked[0].detail, HasSubstr("may not create it: can't open log file"));
}
#endif

TEST(LogCheckTest, WithoutAFileTheLogGoesWhereTheHostSendsIt) {
  model::config::Config config;
  const Disk untouched{};  // calling any of it would throw
  const Results console = CheckLog(&config, Program{"scanner_console"}, untouched);
  ASSERT_EQ(console.size(), 1u);
  EXPECT_EQ(console[0].status, Status::Ok);
#ifdef _WIN32
  EXPECT_EQ(console[0].detail, "to standard error (the console)");
  EXPECT_EQ(CheckLog(&config, Program{"scanner_service", true}, untouched)[0].status, Status::Warn);
#else
  EXPECT_EQ(console[0].detail, "to standard error (the console)");
  EXPECT_EQ(CheckLog(&config, Program{"scanner_service", true}, untouched),
            (Results{{"log", Status::Ok, "to standard error, which the journal keeps under systemd",
                      ""}}));
#endif
  EXPECT_EQ(CheckLog(nullptr, Program{}, untouched)[0].status, Status::Skipped);
  EXPECT_THAT(OperatingSystem(), Not(IsEmpty()));
}

// Where the entries have nowhere to go (a Windows service has no standard
// error), the check says so and what to set.
TEST(LogCheckTest, ADestinationThatLosesTheEntriesIsAWarning) {
  model::config::Config config;
  const Results results =
      CheckLog(&config, Program{"scanner_service", true}, Disk{},
               LogDestination{"standard error, which a Windows service does not have", true});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, Status::Warn);
  EXPECT_EQ(results[0].detail,
            "to standard error, which a Windows service does not have: the log's entries are "
            "lost");
  EXPECT_THAT(results[0].fix, HasSubstr("\"write_to_file\" to true"));
  EXPECT_THAT(results[0].fix, HasSubstr("\"log_file_path\""));
  // With a file, the destination of no file does not matter.
  config.Log.WriteToFile = true;
  config.Log.LogFilePath = "tavro.log";
  const Disk fine{
      .open = [](const auto&) { return model::Status{}; },
      .rotate = [](const auto&) { return model::Status{}; },
      .isFolder = [](const std::filesystem::path& path) -> std::optional<bool> {
        return path.filename().empty() || path.filename() != "tavro.log";
      },
      .freeBytes = [](const auto&) { return model::Result<std::uintmax_t>(1ull << 30); }};
  EXPECT_EQ(
      CheckLog(&config, Program{"scanner_service", true}, fine, LogDestination{"nowhere", true})[0]
          .status,
      Status::Ok);
}

}  // namespace
}  // namespace tavro::check

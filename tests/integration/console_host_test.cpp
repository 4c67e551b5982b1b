#include <chrono>
#include <ctime>
#include <regex>
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kDate = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

// One whole entry of the probe's "log" web front: a dated line of x's.
// (std::regex recurses per character, too deep for these long lines.)
bool IsOneEntry(const std::string& content, const std::string& head) {
  const std::size_t xs = content.find('x');
  return xs != std::string::npos &&
         std::regex_match(content.substr(0, xs), std::regex(kDate + head + " ")) &&
         content.find_first_not_of('x', xs) == content.size() - 1 && content.back() == '\n';
}

class ConsoleHostTest : public ::testing::Test {
 protected:
  struct Run {
    testing::Process::Exit exit;
    std::string out;
    std::string err;
  };

  Run RunProbe(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), TAVRO_PROBE_PATH);
    Run run;
    run.exit = testing::RunProcess(args, dir_.path(), &run.out, &run.err, env);
    EXPECT_FALSE(run.exit.timedOut);
    return run;
  }

  Run RunWithConfig(const std::string& config, std::map<std::string, std::string> env = {}) {
    testing::WriteFile(dir_ / "conf.json", config);
    return RunProbe({}, std::move(env));
  }

  std::vector<fs::path> Backups(const std::string& base) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().starts_with(base + "-")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  testing::TempDir dir_;
};

TEST_F(ConsoleHostTest, LogsBannerAndConfigurationThenInitialisesAndDestroys) {
  const Run run = RunWithConfig("{}");
  EXPECT_EQ(run.exit.status, 0);
  EXPECT_EQ(run.out, "Init()\nDestroy\n");
  EXPECT_TRUE(std::regex_match(
      run.err,
      std::regex(
          std::string("^") + kDate +
          R"(Application: Tavro client extension\. Version: "1\.0\.2"\n)" + kDate +
          R"(Config: \n)"
          R"(Server config: port - 5000, use ssl - false, certificate file path - cert\.pem, key file path - key\.pem, use ws - false, allowed hosts - \[\*\], listen address - localhost, allow any host - false, per session - false, session ports - 32\n)"
          R"(Device config: serial port - \n)"
          R"(Log config: write to file - false, log file path - , max size - 5, max backups - 3, max age - 14\n$)")))
      << run.err;
}

TEST_F(ConsoleHostTest, ReadsConfJsonOfTheWorkingDirectoryOrTheNamedFile) {
  testing::WriteFile(dir_ / "conf.json", R"({"device":{"serial_port":"from-cwd"}})");
  testing::WriteFile(dir_ / "other.json", R"({"device":{"serial_port":"named"}})");
  EXPECT_EQ(RunProbe({}).out, "Init(from-cwd)\nDestroy\n");
  EXPECT_EQ(RunProbe({"-confFilePath", "other.json"}).out, "Init(named)\nDestroy\n");
  EXPECT_EQ(RunProbe({"--confFilePath=other.json", "ignored", "-bogus"}).out,
            "Init(named)\nDestroy\n");
}

TEST_F(ConsoleHostTest, UnreadableConfigurationIsFatal) {
  struct Case {
    std::string content;  // empty: no file at all
    std::string error;
  };
  const Case cases[] = {
      {"", "open conf.json: No such file or directory"},
      {" ", "unexpected end of JSON input"},
      {"{\"server\": {}", "unexpected end of JSON input"},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"{ /* c */ }", "comments are not allowed"},
      {"{\"device\": {\"serial_port\": \"x\"},}", "trailing comma"},
      {"[{}]", "must be an object"},
      {R"({"server": {"server_port": "5000"}})", R"(field "server.server_port")"},
      {R"({"server": {"server_port": 7e1}})", "7e1 is not an integer"},
      // A configuration error goes to standard error even when a log file is configured.
      {R"({"log": {"write_to_file": true, "log_file_path": "x.log", "max_size": 1.5}})",
       "1.5 is not an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    fs::remove(dir_ / "conf.json");
    if (!c.content.empty()) {
      testing::WriteFile(dir_ / "conf.json", c.content);
    }
    const Run run = RunProbe({});
    EXPECT_EQ(run.exit.status, 1);
    EXPECT_THAT(run.out, IsEmpty());  // neither Init nor Destroy
    EXPECT_THAT(run.err,
                testing::FullyMatches(std::string("^") + kDate + "Config read error: .*\n$"));
    EXPECT_THAT(run.err, HasSubstr(c.error));
    EXPECT_FALSE(fs::exists(dir_ / "x.log"));
  }
}

TEST_F(ConsoleHostTest, BadCommandLineExitsWithUsageBeforeReadingTheFile) {
  // The file is not JSON: reading it would end in a configuration error instead.
  testing::WriteFile(dir_ / "conf.json", "not json");
  const std::vector<std::vector<std::string>> cases = {{"-h"},     {"-help"},         {"--help"},
                                                       {"-bogus"}, {"-confFilePath"}, {"---x"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    const Run run = RunProbe(args);
    EXPECT_EQ(run.exit.status, 2);
    EXPECT_THAT(run.out, IsEmpty());
    EXPECT_THAT(run.err, HasSubstr("Usage of "));
    EXPECT_THAT(run.err, HasSubstr("-confFilePath string"));
    EXPECT_THAT(run.err, HasSubstr("(default \"conf.json\")"));
    EXPECT_THAT(run.err, Not(HasSubstr("Config read error")));
  }
}

TEST_F(ConsoleHostTest, UnopenableLogFileIsFatal) {
  for (const std::string path : {"missing-dir/ext.log", ""}) {
    SCOPED_TRACE(path);
    const Run run =
        RunWithConfig(R"({"log": {"write_to_file": true, "log_file_path": ")" + path + R"("}})");
    EXPECT_EQ(run.exit.status, 1);
    EXPECT_THAT(run.out, IsEmpty());
    EXPECT_THAT(run.err,
                testing::FullyMatches(std::string("^") + kDate + "Error opening log file: open " +
                                      path + ": No such file or directory\n$"));
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing-dir"));
}

TEST_F(ConsoleHostTest, LogFileIsAppendedToAndStandardErrorStaysQuiet) {
  testing::WriteFile(dir_ / "ext.log", "line from the last run\n");
  const Run run = RunWithConfig(R"({"log": {"write_to_file": true, "log_file_path": "ext.log"}})");
  EXPECT_EQ(run.exit.status, 0);
  EXPECT_THAT(run.err, IsEmpty());
  const std::string log = testing::ReadFile(dir_ / "ext.log");
  EXPECT_THAT(log, testing::FullyMatches(
                       std::string("line from the last run\n") + kDate +
                       "Application: Tavro client extension\\. Version: \"1\\.0\\.2\"\n" + kDate +
                       "Config: \nServer config: .*\nDevice config: .*\n" +
                       "Log config: write to file - true, log file path - ext\\.log, .*\n"));
}

TEST_F(ConsoleHostTest, LogFileRotatesToUtcStampedBackupsAndKeepsMaxBackups) {
  testing::WriteFile(dir_ / "conf.json", R"({"log": {"write_to_file": true,
      "log_file_path": "service.log", "max_size": 1, "max_backups": 2}})");
  // Local time twelve hours east of UTC, so a local stamp cannot pass for UTC.
  testing::Process probe({TAVRO_PROBE_PATH}, dir_.path(),
                         {{"PROBE_WEB_FRONT", "log"},
                          {"PROBE_LOG_ENTRIES", "6"},
                          {"PROBE_LOG_BYTES", "700000"},
                          {"TZ", "XYZ-12"}});
  ASSERT_TRUE(probe.WaitForStdout("logged", 20s)) << probe.Stderr();
  const auto startUtc = std::chrono::system_clock::now();

  // Six entries of 700 kB each fill a file of their own: five rotations, of
  // which the background clean-up keeps the newest two.
  std::vector<fs::path> backups;
  testing::PollUntil(
      [&] {
        backups = Backups("service");
        return backups.size() <= 2;
      },
      10s);
  ASSERT_EQ(backups.size(), 2u);
  std::sort(backups.begin(), backups.end());
  const std::regex name(R"(service-(\d{4})-(\d\d)-(\d\d)T(\d\d)-(\d\d)-(\d\d)\.\d{3}\.log)");
  for (const fs::path& backup : backups) {
    std::smatch m;
    const std::string file = backup.filename().string();
    ASSERT_TRUE(std::regex_match(file, m, name)) << file;
    std::tm stamp{};
    stamp.tm_year = std::stoi(m[1]) - 1900;
    stamp.tm_mon = std::stoi(m[2]) - 1;
    stamp.tm_mday = std::stoi(m[3]);
    stamp.tm_hour = std::stoi(m[4]);
    stamp.tm_min = std::stoi(m[5]);
    stamp.tm_sec = std::stoi(m[6]);
    const auto stampUtc = std::chrono::system_clock::from_time_t(::timegm(&stamp));
    EXPECT_LT(std::chrono::abs(startUtc - stampUtc), 5min) << file << " is not a UTC stamp";
    EXPECT_LE(fs::file_size(backup), 1024u * 1024u);
    EXPECT_TRUE(IsOneEntry(testing::ReadFile(backup), "entry [34]")) << file;
  }
  EXPECT_TRUE(IsOneEntry(testing::ReadFile(dir_ / "service.log"), "entry 5"));
}

TEST_F(ConsoleHostTest, ConsoleInterruptEndsWithStatusTwoWithoutDestroy) {
  testing::WriteFile(dir_ / "conf.json", "{}");
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    testing::Process probe({TAVRO_PROBE_PATH}, dir_.path(), {{"PROBE_WEB_FRONT", "block"}});
    ASSERT_TRUE(probe.WaitForStdout("Init()", 10s));
    probe.Signal(signal);
    const auto exit = probe.Wait(10s);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(probe.Stdout(), "Init()\n");
  }
}

TEST_F(ConsoleHostTest, AFailingWebFrontIsFatalWithoutDestroy) {
  const Run run = RunWithConfig("{}", {{"PROBE_WEB_FRONT", "fail"}});
  EXPECT_EQ(run.exit.status, 1);
  EXPECT_EQ(run.out, "Init()\n");
  EXPECT_THAT(run.err, HasSubstr("Web server run error: listen tcp :5000: probe failure\n"));
}

TEST_F(ConsoleHostTest, ExceptionFromTheSequenceStillDestroys) {
  const Run run = RunWithConfig("{}", {{"PROBE_WEB_FRONT", "throw"}});
  EXPECT_EQ(run.exit.signal, SIGABRT);
  EXPECT_EQ(run.out, "Init()\nDestroy\n");
  EXPECT_THAT(run.err, HasSubstr("probe web front failed"));
}

}  // namespace
}  // namespace tavro

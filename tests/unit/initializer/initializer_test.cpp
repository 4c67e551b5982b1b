#include "initializer/initializer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "support/log_capture.hpp"
#include "support/recording_handler.hpp"
#include "support/temp_dir.hpp"

namespace tavro::initializer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class InitializerTest : public ::testing::Test {
 protected:
  std::string ConfFile() const { return (dir_ / "conf.json").string(); }

  testing::TempDir dir_;
  testing::RecordingHandler handler_;
};

TEST_F(InitializerTest, RunsTheSequenceInOrder) {
  testing::WriteFile(dir_ / "conf.json",
                     R"({"server":{"server_port":8080},"device":{"serial_port":"COM3"}})");
  testing::LogCapture capture;
  model::config::ServerConfig served;
  const auto result =
      Initializer().Init(handler_, ConfFile(),
                         [&](api::Handler& handler, const model::config::ServerConfig& server,
                             const Serving&) -> model::StartResult {
                           EXPECT_EQ(&handler, &handler_);
                           served = server;
                           handler_.Record("WebFront");
                           return {};
                         });

  EXPECT_TRUE(result.has_value());
  EXPECT_THAT(handler_.Calls(), ElementsAre("Init(COM3)", "WebFront"));
  EXPECT_EQ(served.Port, 8080);
  EXPECT_EQ(served.AllowedHosts, "*");  // the web front gets the defaulted section
  EXPECT_THAT(
      capture.Messages(),
      ElementsAre("Application: Tavro client extension. Version: \"1.0.2\"",
                  "Config: \nServer config: port - 8080, use ssl - false, certificate file path - "
                  "cert.pem, key file path - key.pem, use ws - false, allowed hosts - [*], "
                  "listen address - localhost, allow any host - false, per session - false, "
                  "session ports - 32\n"
                  "Device config: serial port - COM3\n"
                  "Log config: write to file - false, log file path - , max size - 5, "
                  "max backups - 3, max age - 14"));
}

TEST_F(InitializerTest, WithALogFileTheEntriesGoThereAndAreAppended) {
  const auto logPath = dir_ / "service 100%.log";
  testing::WriteFile(logPath, "earlier line\n");
  testing::WriteFile(dir_ / "conf.json", R"({"log":{"write_to_file":true,"log_file_path":")" +
                                             logPath.string() + R"("}})");
  testing::LogCapture capture;
  (void)Initializer().Init(
      handler_, ConfFile(),
      [](api::Handler&, const model::config::ServerConfig&, const Serving&) -> model::StartResult {
        log::Print("served");
        return {};
      });

  const std::string content = testing::ReadFile(logPath);
  EXPECT_EQ(content.rfind("earlier line\n", 0), 0u) << content;
  EXPECT_THAT(content, HasSubstr("Application: Tavro client extension. Version: \"1.0.2\"\n"));
  EXPECT_THAT(content, HasSubstr("log file path - " + logPath.string() + ", max size - 5"));
  EXPECT_THAT(content, HasSubstr(" served\n"));
  EXPECT_TRUE(capture.Entries().empty());  // nothing went to the earlier destination
}

// A sequence that cannot serve returns why, with the entry the host logs,
// and logs nothing itself; what comes before the log file leaves no file.
TEST_F(InitializerTest, ReturnsTheFailureThatEndsTheSequence) {
  using enum model::StartCause;
  const model::StartFailure webFrontFailure{Certificate, "Web server run error: no key"};
  struct Case {
    std::string what;
    std::string conf;  // empty: no conf.json
    model::StartCause cause;
    std::string message;  // the whole message, or its start when it ends with ": "
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"no configuration file",
       "",
       Configuration,
       "Config read error: open " + (dir_ / "conf.json").string() + ": No such file or directory",
       {}},
      {"a bad value",
       R"({"server": {"server_port": "5000"}, "log": {"write_to_file": true, "log_file_path": ")" +
           (dir_ / "x.log").string() + R"("}})",
       Configuration,
       "Config read error: ",
       {}},
      {"a log file in a missing folder",
       R"({"log": {"write_to_file": true, "log_file_path": ")" +
           (dir_ / "missing" / "x.log").string() + R"("}})",
       LogFile,
       "Error opening log file: open " + (dir_ / "missing" / "x.log").string() +
           ": No such file or directory",
       {}},
      // The web front's own failure comes back as it is.
      {"a web front that fails",
       "{}",
       Certificate,
       webFrontFailure.message,
       {"Init()", "WebFront"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir_ / "conf.json");
    if (!c.conf.empty()) {
      testing::WriteFile(dir_ / "conf.json", c.conf);
    }
    testing::RecordingHandler handler;
    testing::LogCapture capture;
    const auto result = Initializer().Init(handler, ConfFile(),
                                           [&](api::Handler&, const model::config::ServerConfig&,
                                               const Serving&) -> model::StartResult {
                                             handler.Record("WebFront");
                                             return std::unexpected(webFrontFailure);
                                           });

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().cause, c.cause);
    if (c.message.ends_with(": ")) {
      EXPECT_THAT(result.error().message, ::testing::StartsWith(c.message));
      EXPECT_GT(result.error().message.size(), c.message.size());
    } else {
      EXPECT_EQ(result.error().message, c.message);
    }
    EXPECT_EQ(handler.Calls(), c.calls);
    if (c.calls.empty()) {
      EXPECT_TRUE(capture.Entries().empty());
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "x.log"));
  }
}

}  // namespace
}  // namespace tavro::initializer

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
  std::vector<std::string> Args() {
    return {"probe", "-confFilePath", (dir_ / "conf.json").string()};
  }

  testing::TempDir dir_;
  testing::RecordingHandler handler_;
};

TEST_F(InitializerTest, RunsTheSequenceInOrder) {
  testing::WriteFile(dir_ / "conf.json",
                     R"({"server":{"server_port":8080},"device":{"serial_port":"COM3"}})");
  testing::LogCapture capture;
  model::config::ServerConfig served;
  Initializer().Init(
      handler_, Args(),
      [&](api::Handler& handler, const model::config::ServerConfig& server, const Serving&) {
        EXPECT_EQ(&handler, &handler_);
        served = server;
        handler_.Record("WebFront");
      });

  EXPECT_THAT(handler_.Calls(), ElementsAre("Init(COM3)", "WebFront"));
  EXPECT_EQ(served.Port, 8080);
  EXPECT_EQ(served.AllowedHosts, "*");  // the web front gets the defaulted section
  EXPECT_THAT(
      capture.Messages(),
      ElementsAre("Application: Tavro client extension. Version: \"1.0.2\"",
                  "Config: \nServer config: port - 8080, use ssl - false, certificate file path - "
                  "cert.pem, key file path - key.pem, use ws - false, allowed hosts - [*], "
                  "listen address - localhost, allow any host - false\n"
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
  Initializer().Init(handler_, Args(),
                     [](api::Handler&, const model::config::ServerConfig&, const Serving&) {
                       log::Print("served");
                     });

  const std::string content = testing::ReadFile(logPath);
  EXPECT_EQ(content.rfind("earlier line\n", 0), 0u) << content;
  EXPECT_THAT(content, HasSubstr("Application: Tavro client extension. Version: \"1.0.2\"\n"));
  EXPECT_THAT(content, HasSubstr("log file path - " + logPath.string() + ", max size - 5"));
  EXPECT_THAT(content, HasSubstr(" served\n"));
  EXPECT_TRUE(capture.Entries().empty());  // nothing went to the earlier destination
}

}  // namespace
}  // namespace tavro::initializer

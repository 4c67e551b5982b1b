#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/temp_dir.hpp"

namespace tavro::model::config {
// Failures show the configuration in its log form.
void PrintTo(const Config& config, std::ostream* out) {
  *out << config.String();
}
}  // namespace tavro::model::config

namespace tavro::config {

void PrintTo(const UnknownMember& member, std::ostream* out) {
  *out << member.path << " -> " << member.nearest;
}

namespace {

using model::config::Config;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Config Defaulted(std::string_view text) {
  auto config = DecodeConfig(text);
  EXPECT_TRUE(config.has_value()) << text << ": " << config.error().message;
  if (!config) {
    return {};
  }
  redefineConfig(*config);
  return *config;
}

TEST(ConfigFileTest, EmptyObjectGetsEveryDefaultAndEveryKeyIsRead) {
  EXPECT_EQ(Defaulted("{}"), (Config{.Server = {.Port = 5000,
                                                .UseSSL = false,
                                                .CertFilePath = "cert.pem",
                                                .KeyFilePath = "key.pem",
                                                .UseWs = false,
                                                .AllowedHosts = "*",
                                                .ListenAddress = "localhost",
                                                .AllowAnyHost = false,
                                                .PerSession = false,
                                                .SessionPorts = 32},
                                     .Device = {.SerialPort = ""},
                                     .Log = {.WriteToFile = false,
                                             .LogFilePath = "",
                                             .MaxSize = 5,
                                             .MaxBackups = 3,
                                             .MaxAge = 14}}));
  EXPECT_EQ(Defaulted(R"({
    "server": {"server_port": 8443, "use_ssl": true, "cert_file_path": "c.pem",
               "key_file_path": "k.pem", "use_ws": true, "allowed_hosts": "mis.local,x:1",
               "listen_address": "0.0.0.0", "allow_any_host": true, "per_session": true,
               "session_ports": 8},
    "device": {"serial_port": "/dev/ttyUSB0"},
    "log": {"write_to_file": true, "log_file_path": "logs/ext.log", "max_size": 10,
            "max_backups": 7, "max_age": 30}
  })"),
            (Config{.Server = {.Port = 8443,
                               .UseSSL = true,
                               .CertFilePath = "c.pem",
                               .KeyFilePath = "k.pem",
                               .UseWs = true,
                               .AllowedHosts = "mis.local,x:1",
                               .ListenAddress = "0.0.0.0",
                               .AllowAnyHost = true,
                               .PerSession = true,
                               .SessionPorts = 8},
                    .Device = {.SerialPort = "/dev/ttyUSB0"},
                    .Log = {.WriteToFile = true,
                            .LogFilePath = "logs/ext.log",
                            .MaxSize = 10,
                            .MaxBackups = 7,
                            .MaxAge = 30}}));
}

TEST(ConfigFileTest, DefaultsReplaceOnlyWhatTheirRuleSays) {
  struct Case {
    std::string text;
    void (*check)(const Config&);
  };
  const Case cases[] = {
      {R"({"server":{"server_port":0}})", [](const Config& c) { EXPECT_EQ(c.Server.Port, 5000); }},
      {R"({"server":{"server_port":-1}})", [](const Config& c) { EXPECT_EQ(c.Server.Port, 5000); }},
      {R"({"server":{"server_port":1}})", [](const Config& c) { EXPECT_EQ(c.Server.Port, 1); }},
      {R"({"server":{"server_port":70000}})",
       [](const Config& c) { EXPECT_EQ(c.Server.Port, 70000); }},  // refused only when listening
      {R"({"server":{"session_ports":0}})",
       [](const Config& c) { EXPECT_EQ(c.Server.SessionPorts, 32); }},
      {R"({"server":{"session_ports":-5}})",
       [](const Config& c) { EXPECT_EQ(c.Server.SessionPorts, 32); }},
      {R"({"server":{"session_ports":1}})",
       [](const Config& c) { EXPECT_EQ(c.Server.SessionPorts, 1); }},
      {R"({"server":{"session_ports":1024}})",
       [](const Config& c) { EXPECT_EQ(c.Server.SessionPorts, 1024); }},
      {R"({"server":{"session_ports":1025}})",
       [](const Config& c) { EXPECT_EQ(c.Server.SessionPorts, 1024); }},
      {R"({"server":{"session_ports":2147483647}})",
       [](const Config& c) { EXPECT_EQ(c.Server.SessionPorts, 1024); }},
      {R"({"log":{"max_size":0,"max_backups":0,"max_age":0}})",
       [](const Config& c) {
         EXPECT_EQ(c.Log.MaxSize, 5);
         EXPECT_EQ(c.Log.MaxBackups, 3);
         EXPECT_EQ(c.Log.MaxAge, 14);
       }},
      {R"({"log":{"max_size":-1,"max_backups":-1,"max_age":-1}})",
       [](const Config& c) {
         EXPECT_EQ(c.Log.MaxSize, -1);
         EXPECT_EQ(c.Log.MaxBackups, -1);
         EXPECT_EQ(c.Log.MaxAge, -1);
       }},
      {R"({"server":{"allowed_hosts":""}})",
       [](const Config& c) { EXPECT_EQ(c.Server.AllowedHosts, "*"); }},
      {R"({"server":{"allowed_hosts":" ","cert_file_path":" ","key_file_path":"  "}})",
       [](const Config& c) {
         EXPECT_EQ(c.Server.AllowedHosts, " ");
         EXPECT_EQ(c.Server.CertFilePath, " ");
         EXPECT_EQ(c.Server.KeyFilePath, "  ");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    c.check(Defaulted(c.text));
  }
}

TEST(ConfigFileTest, DecodingRules) {
  struct Case {
    std::string text;
    void (*check)(const Config&);
  };
  const Case cases[] = {
      // Keys match without regard to case; unknown keys are ignored.
      {R"({"SERVER":{"Server_Port":1234,"unknown":[1,{"a":{}}]},"extra":{"server_port":1}})",
       [](const Config& c) { EXPECT_EQ(c.Server.Port, 1234); }},
      // A later duplicate wins, also when only the case differs.
      {R"({"server":{"server_port":1,"SERVER_PORT":2}})",
       [](const Config& c) { EXPECT_EQ(c.Server.Port, 2); }},
      // A repeated section is applied over the first, as a second assignment would be.
      {R"({"server":{"server_port":1},"server":{"use_ssl":true}})",
       [](const Config& c) {
         EXPECT_EQ(c.Server.Port, 1);
         EXPECT_TRUE(c.Server.UseSSL);
       }},
      // null leaves a field (or a section) as it was.
      {R"({"server":{"server_port":7,"server_port":null},"device":null,"log":{"max_age":null}})",
       [](const Config& c) {
         EXPECT_EQ(c.Server.Port, 7);
         EXPECT_EQ(c.Log.MaxAge, 14);
       }},
      // Only the first value counts: what follows is never examined.
      {R"({"server":{"server_port":1}} {"server":{"server_port":2}} not json at all)",
       [](const Config& c) { EXPECT_EQ(c.Server.Port, 1); }},
      // Escapes in keys and values; invalid UTF-8 in a value becomes U+FFFD.
      {"{\"device\":{\"serial\\u005fport\":\"COM\\u0033\"},\"log\":{\"log_file_path\":\"a\xFF\"}}",
       [](const Config& c) {
         EXPECT_EQ(c.Device.SerialPort, "COM3");
         EXPECT_EQ(c.Log.LogFilePath, "a\uFFFD");
       }},
      {R"({"server":{"server_port":-0,"use_ssl":false},"log":{"max_age":2147483647,"max_size":-2147483648}})",
       [](const Config& c) {
         EXPECT_EQ(c.Log.MaxAge, 2147483647);
         EXPECT_EQ(c.Log.MaxSize, -2147483648);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    c.check(Defaulted(c.text));
  }
}

TEST(ConfigFileTest, ErrorsNameTheProblem) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input: no value found"},
      {"\n  \n", "unexpected end of JSON input: no value found"},
      {R"({"server": {"server_port": 1})", "unexpected end of JSON input at line 1, column 30"},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"{\n  // the port\n  \"server\": {}\n}",
       "invalid character '/' at line 2, column 3 (comments are not allowed in JSON)"},
      {"{\"server\": {\"server_port\": 1,}}",
       "invalid character '}' at line 1, column 30 (trailing comma)"},
      {"[]", "the top-level JSON value must be an object, found an array"},
      {"\"conf\"", "the top-level JSON value must be an object, found a string"},
      {"null", "the top-level JSON value must be an object, found null"},
      {"5000", "the top-level JSON value must be an object, found a number"},
      {R"({"server":{"server_port":"5000"}})",
       R"(field "server.server_port": expected an integer, found a string)"},
      {R"({"server":{"use_ssl":1}})",
       R"(field "server.use_ssl": expected a boolean, found a number)"},
      {R"({"server":{"use_ws":"true"}})",
       R"(field "server.use_ws": expected a boolean, found a string)"},
      {R"({"server":{"per_session":1}})",
       R"(field "server.per_session": expected a boolean, found a number)"},
      {R"({"server":{"session_ports":"32"}})",
       R"(field "server.session_ports": expected an integer, found a string)"},
      {R"({"server":{"cert_file_path":{}}})",
       R"(field "server.cert_file_path": expected a string, found an object)"},
      {R"({"device":{"serial_port":3}})",
       R"(field "device.serial_port": expected a string, found a number)"},
      {R"({"server":[]})", R"(field "server": expected an object, found an array)"},
      {R"({"log":"file"})", R"(field "log": expected an object, found a string)"},
      {R"({"server":{"server_port":70000.0}})",
       R"(field "server.server_port": 70000.0 is not an integer)"},
      {R"({"server":{"server_port":7e1}})", R"(field "server.server_port": 7e1 is not an integer)"},
      {R"({"log":{"max_size":1.5}})", R"(field "log.max_size": 1.5 is not an integer)"},
      {R"({"log":{"max_age":2147483648}})",
       R"(field "log.max_age": 2147483648 is outside the signed 32-bit integer range)"},
      {R"({"log":{"max_backups":-2147483649}})",
       R"(field "log.max_backups": -2147483649 is outside the signed 32-bit integer range)"},
      {R"({"log":{"max_backups":99999999999999999999999}})",
       "is outside the signed 32-bit integer range"},
      // The first type error is the one reported.
      {R"({"server":{"server_port":"x","use_ssl":"y"}})", R"(field "server.server_port")"},
      // A syntax error anywhere in the value wins over a type error before it.
      {R"({"server":{"server_port":"x"}, oops})", "invalid character 'o' at line 1, column 32"},
  };
  for (const Case& c : cases) {
    auto config = DecodeConfig(c.text);
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_THAT(config.error().message, HasSubstr(c.error)) << c.text;
  }
}

TEST(ConfigFileTest, UnknownMembersNameTheSettingMeant) {
  struct Case {
    std::string_view text;
    std::vector<UnknownMember> unknown;
  };
  const Case cases[] = {
      {R"({"server":{"server_port":1,"use_ssl":true},"device":{},"log":{}})", {}},
      // Names match without regard to case, as the decoder reads them.
      {R"({"SERVER":{"Server_Port":1},"Log":{"MAX_SIZE":2}})", {}},
      // A slip of the keyboard: the nearest name of the same object, in the
      // file's spelling of its parents.
      {R"({"server":{"server_prot":1}})", {{"server.server_prot", "server.server_port"}}},
      {R"({"Server":{"useSSL":true}})", {{"Server.useSSL", "Server.use_ssl"}}},
      {R"({"log":{"max_sizes":1,"max_age":3,"maxbackups":2}})",
       {{"log.max_sizes", "log.max_size"}, {"log.maxbackups", "log.max_backups"}}},
      {R"({"sever":{"server_port":1}})", {{"sever", "server"}}},
      // A setting in the wrong object: the place where it belongs.
      {R"({"server":{"serial_port":"COM3"}})", {{"server.serial_port", "device.serial_port"}}},
      // Nothing near: no guess.
      {R"({"comment":"x","server":{"colour":"red"}})", {{"comment", ""}, {"server.colour", ""}}},
      // Members of unknown objects are not looked into; only the first value counts.
      {R"({"extra":{"server_port":1}} {"bogus":1})", {{"extra", ""}}},
      // What the decoder rejects is its to report.
      {R"({"server":)", {}},
      {R"([1,2])", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindUnknownMembers(c.text), c.unknown) << c.text;
  }
}

class ConfigFileReadTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(ConfigFileReadTest, MissingFileNamesThePath) {
  const std::string path = (dir_ / "missing.json").string();
  auto config = ReadConfigFile(path);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message, "open " + path + ": No such file or directory");
  auto empty = ReadConfigFile("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_THAT(empty.error().message, StartsWith("open : "));
}

TEST_F(ConfigFileReadTest, DirectoryIsAReadError) {
  auto config = ReadConfigFile(dir_.path().string());
  ASSERT_FALSE(config.has_value());
  EXPECT_THAT(config.error().message, StartsWith("read " + dir_.path().string() + ": "));
}

TEST_F(ConfigFileReadTest, ValuesSplitAcrossReadsAndTrailingDataAreHandled) {
  // Pad so that keys and values straddle the reader's 4 KiB pieces, and put
  // megabytes of junk after the object, which must not be examined.
  for (std::size_t pad : {4080u, 4090u, 4095u, 4100u, 8190u}) {
    std::string text = "{" + std::string(pad, ' ') +
                       R"("server": {"server_port": 1234567, "allowed_hosts": "mis.local"}})";
    text += std::string(3 * 1024 * 1024, '#');
    testing::WriteFile(dir_ / "conf.json", text);
    auto config = ReadConfigFile((dir_ / "conf.json").string());
    ASSERT_TRUE(config.has_value()) << pad << ": " << config.error().message;
    EXPECT_EQ(config->Server.Port, 1234567) << pad;
    EXPECT_EQ(config->Server.AllowedHosts, "mis.local") << pad;
  }
}

TEST_F(ConfigFileReadTest, TruncatedFileIsAnError) {
  testing::WriteFile(dir_ / "conf.json", std::string(5000, ' ') + R"({"server": {)");
  auto config = ReadConfigFile((dir_ / "conf.json").string());
  ASSERT_FALSE(config.has_value());
  EXPECT_THAT(config.error().message, HasSubstr("unexpected end of JSON input"));
}

}  // namespace
}  // namespace tavro::config

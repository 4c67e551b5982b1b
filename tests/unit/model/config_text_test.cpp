#include <gtest/gtest.h>

#include "model/config/config.hpp"

namespace tavro::model::config {
namespace {

TEST(ConfigTextTest, FourLinesStartingWithALineBreak) {
  Config c;
  c.Server = {.Port = 5000,
              .UseSSL = false,
              .CertFilePath = "cert.pem",
              .KeyFilePath = "key.pem",
              .UseWs = false,
              .AllowedHosts = "*",
              .ListenAddress = "localhost",
              .AllowAnyHost = false,
              .PerSession = false,
              .SessionPorts = 32};
  c.Log = {.WriteToFile = false, .LogFilePath = "", .MaxSize = 5, .MaxBackups = 3, .MaxAge = 14};
  EXPECT_EQ(c.String(),
            "\nServer config: port - 5000, use ssl - false, certificate file path - cert.pem, "
            "key file path - key.pem, use ws - false, allowed hosts - [*], "
            "listen address - localhost, allow any host - false, per session - false, "
            "session ports - 32"
            "\nDevice config: serial port - "
            "\nLog config: write to file - false, log file path - , max size - 5, "
            "max backups - 3, max age - 14");
}

TEST(ConfigTextTest, SectionsWriteTheirValuesAsTheyAre) {
  EXPECT_EQ((ServerConfig{.Port = -1,
                          .UseSSL = true,
                          .CertFilePath = "c 100%.pem",
                          .KeyFilePath = "%s",
                          .UseWs = true,
                          .AllowedHosts = "a.local, b.local:8080,",
                          .ListenAddress = "::",
                          .AllowAnyHost = true,
                          .PerSession = true,
                          .SessionPorts = -3})
                .String(),
            "port - -1, use ssl - true, certificate file path - c 100%.pem, key file path - %s, "
            "use ws - true, allowed hosts - [a.local, b.local:8080,], listen address - ::, "
            "allow any host - true, per session - true, session ports - -3");
  EXPECT_EQ(DeviceConfig{"COM3"}.String(), "serial port - COM3");
  EXPECT_EQ((LogConfig{.WriteToFile = true,
                       .LogFilePath = "/var/log/ext 100%.log",
                       .MaxSize = -1,
                       .MaxBackups = 0,
                       .MaxAge = 2147483647})
                .String(),
            "write to file - true, log file path - /var/log/ext 100%.log, max size - -1, "
            "max backups - 0, max age - 2147483647");
}

}  // namespace
}  // namespace tavro::model::config

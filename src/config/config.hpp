#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/config/config.hpp"
#include "model/error.hpp"

namespace tavro::config {

inline constexpr std::int32_t DEFAULT_PORT = 5000;
inline constexpr std::string_view DEFAULT_CERT_FILE_PATH = "cert.pem";
inline constexpr std::string_view DEFAULT_KEY_FILE_PATH = "key.pem";
inline constexpr std::string_view DEFAULT_ALLOWED_HOSTS = "*";
inline constexpr std::string_view DEFAULT_LISTEN_ADDRESS = "localhost";
// A terminal server rarely has more sessions than this at once; the upper
// bound keeps a typo from making an instance walk thousands of ports.
inline constexpr std::int32_t DEFAULT_SESSION_PORTS = 32;
inline constexpr std::int32_t MAX_SESSION_PORTS = 1024;
inline constexpr std::int32_t DEFAULT_LOG_MAX_SIZE = 5;
inline constexpr std::int32_t DEFAULT_LOG_MAX_BACKUPS = 3;
inline constexpr std::int32_t DEFAULT_LOG_MAX_AGE = 14;
inline constexpr std::string_view DEFAULT_CONF_FILE_PATH = "conf.json";

// What the command line asks for.
struct CommandLine {
  std::string confFilePath;  // -confFilePath
  bool check = false;        // -check: report on this computer instead of serving
  bool checkJson = false;    // -checkJson: the report as JSON
  int checkScanSeconds = 0;  // -checkScan: how long the check waits for a scan
};

// The command line of `args` (as the process got them, program name first).
// For a bad command line or a request for help, the complaint and the usage,
// which the program writes to standard error before it ends with status 2.
model::Result<CommandLine> ReadCommandLine(std::span<const std::string> args);

// Reads the configuration file at `path` and applies the defaults.
model::Result<model::config::Config> ReadConfig(const std::string& path);

// Applies the defaults in place: port, certificate path, key path, allowed
// hosts, listen address, session ports (into 1..1024), maximum size, maximum backups, maximum age.
void redefineConfig(model::config::Config& config);

// Decodes the first JSON value of the file at `path` (UTF-8); no defaults.
model::Result<model::config::Config> ReadConfigFile(const std::string& path);

// Decodes the first JSON value of `text`; no defaults.
model::Result<model::config::Config> DecodeConfig(std::string_view text);

// Every member the configuration file may hold, as paths ("server",
// "server.server_port"), in the schema's order.
std::vector<std::string> KnownMembers();

// A member of a configuration file that no setting reads (its value is then
// ignored and the default applies) and the known member it most likely means,
// if any; both as paths with the file's spelling of the parents.
struct UnknownMember {
  std::string path;
  std::string nearest;

  bool operator==(const UnknownMember&) const = default;
};

// The unknown members of the first JSON value of `text`, in the file's
// order; none when it does not parse (the decoder reports that).
std::vector<UnknownMember> FindUnknownMembers(std::string_view text);

// The command line, program name excluded: the path given by confFilePath
// (-confFilePath, --confFilePath, with "=value" or the value as the next
// argument), or the default, and the check's options. Parsing stops at the
// first argument that is not an option, and after "--". The error is the
// complaint to print.
model::Result<CommandLine> ParseCommandLine(std::span<const std::string> args);

// The usage text naming the options and their defaults.
std::string Usage(std::string_view program);

// The process's arguments in UTF-8, program name first.
std::vector<std::string> ProcessArguments(int argc, char** argv);

}  // namespace tavro::config

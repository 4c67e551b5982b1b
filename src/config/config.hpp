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
inline constexpr std::int32_t DEFAULT_LOG_MAX_SIZE = 5;
inline constexpr std::int32_t DEFAULT_LOG_MAX_BACKUPS = 3;
inline constexpr std::int32_t DEFAULT_LOG_MAX_AGE = 14;
inline constexpr std::string_view DEFAULT_CONF_FILE_PATH = "conf.json";

// Reads the command line (`args` as the process got them, program name first)
// and the configuration file it names, then applies the defaults. A bad
// command line or a request for help prints a complaint and the usage to
// standard error and ends the process with status 2 before any file is read.
model::Result<model::config::Config> GetConfig(std::span<const std::string> args);

// Applies the defaults in place: port, certificate path, key path, allowed
// hosts, listen address, maximum size, maximum backups, maximum age.
void redefineConfig(model::config::Config& config);

// Decodes the first JSON value of the file at `path` (UTF-8); no defaults.
model::Result<model::config::Config> ReadConfigFile(const std::string& path);

// Decodes the first JSON value of `text`; no defaults.
model::Result<model::config::Config> DecodeConfig(std::string_view text);

// The command line, program name excluded: the path given by the one option
// confFilePath (-confFilePath, --confFilePath, with "=value" or the value as
// the next argument), or the default. Parsing stops at the first argument
// that is not an option, and after "--". The error is the complaint to print.
model::Result<std::string> ParseCommandLine(std::span<const std::string> args);

// The usage text naming the option and its default.
std::string Usage(std::string_view program);

// The process's arguments in UTF-8, program name first.
std::vector<std::string> ProcessArguments(int argc, char** argv);

}  // namespace tavro::config

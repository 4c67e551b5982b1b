#include <charconv>
#include <optional>

#include "config/config.hpp"

namespace tavro::config {

namespace {

// Go's strconv.ParseBool, which its flag package uses for a boolean's value.
std::optional<bool> parseBool(std::string_view text) {
  for (const std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) {
      return true;
    }
  }
  for (const std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) {
      return false;
    }
  }
  return std::nullopt;
}

}  // namespace

// Follows the conventions of Go's flag package, which administrators of the
// earlier releases wrote their service command lines for: a boolean option
// takes its value only as "=value", the others also as the next argument.
model::Result<CommandLine> ParseCommandLine(std::span<const std::string> args) {
  CommandLine line{.confFilePath = std::string(DEFAULT_CONF_FILE_PATH)};
  for (std::size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      break;  // the first non-option ends the options
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        break;  // "--"
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return model::Fail("bad flag syntax: " + arg);
    }
    ++i;
    std::optional<std::string> value;
    if (const std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    bool* const flag = name == "check"       ? &line.check
                       : name == "checkJson" ? &line.checkJson
                                             : nullptr;
    if (flag != nullptr) {
      const std::optional<bool> set = value ? parseBool(*value) : true;
      if (!set) {
        return model::Fail("invalid boolean value \"" + *value + "\" for -" + name +
                           ": parse error");
      }
      *flag = *set;
      continue;
    }
    if (name != "confFilePath" && name != "checkScan") {
      if (name == "h" || name == "help") {
        return model::Fail("flag: help requested");
      }
      return model::Fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      if (i == args.size()) {
        return model::Fail("flag needs an argument: -" + name);
      }
      value = args[i++];
    }
    if (name == "checkScan") {
      int seconds = 0;
      const char* const end = value->data() + value->size();
      const auto parsed = std::from_chars(value->data(), end, seconds);
      if (value->empty() || parsed.ec != std::errc{} || parsed.ptr != end || seconds < 0) {
        return model::Fail("invalid value \"" + *value + "\" for flag -" + name + ": parse error");
      }
      line.checkScanSeconds = seconds;
      continue;
    }
    line.confFilePath = std::move(*value);
  }
  return line;
}

std::string Usage(std::string_view program) {
  return "Usage of " + std::string(program) +
         ":\n"
         "  -confFilePath string\n"
         "    \tpath of the configuration file (default \"" +
         std::string(DEFAULT_CONF_FILE_PATH) +
         "\")\n"
         "  -check\n"
         "    \tcheck the configuration, the web front and the devices of this computer,\n"
         "    \tprint a report and exit: status 0 when nothing failed, 1 when something did\n"
         "  -checkJson\n"
         "    \twith -check: write the report as JSON\n"
         "  -checkScan seconds\n"
         "    \twith -check, in a program with a scanner: wait this long for a scan and\n"
         "    \treport its barcode type\n";
}

model::Result<CommandLine> ReadCommandLine(std::span<const std::string> args) {
  const std::string program = args.empty() ? std::string("extension") : args.front();
  auto line = ParseCommandLine(args.empty() ? args : args.subspan(1));
  if (!line) {
    return model::Fail(line.error().message + "\n" + Usage(program));
  }
  return line;
}

model::Result<model::config::Config> ReadConfig(const std::string& path) {
  auto config = ReadConfigFile(path);
  if (config) {
    redefineConfig(*config);
  }
  return config;
}

}  // namespace tavro::config

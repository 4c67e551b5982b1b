#include <cstdio>
#include <cstdlib>
#include <optional>

#include "config/config.hpp"

namespace tavro::config {

// Follows the conventions of Go's flag package, which administrators of the
// earlier releases wrote their service command lines for.
model::Result<std::string> ParseCommandLine(std::span<const std::string> args) {
  std::string path(DEFAULT_CONF_FILE_PATH);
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
    if (name != "confFilePath") {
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
    path = std::move(*value);
  }
  return path;
}

std::string Usage(std::string_view program) {
  return "Usage of " + std::string(program) +
         ":\n"
         "  -confFilePath string\n"
         "    \tpath of the configuration file (default \"" +
         std::string(DEFAULT_CONF_FILE_PATH) + "\")\n";
}

model::Result<model::config::Config> GetConfig(std::span<const std::string> args) {
  const std::string program = args.empty() ? std::string("extension") : args.front();
  auto path = ParseCommandLine(args.empty() ? args : args.subspan(1));
  if (!path) {
    const std::string text = path.error().message + "\n" + Usage(program);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::_Exit(2);
  }
  auto config = ReadConfigFile(*path);
  if (config) {
    redefineConfig(*config);
  }
  return config;
}

}  // namespace tavro::config

#include "initializer/initializer.hpp"

#include <memory>
#include <optional>

#include "config/config.hpp"
#include "initializer/log_file_check.hpp"
#include "log/log.hpp"
#include "log/rotating_file_sink.hpp"
#include "version/version.hpp"

namespace tavro::initializer {

model::StartResult Initializer::Init(api::Handler& handler, const std::string& confFilePath,
                                     const WebFront& webFront, const Serving& serving) {
  auto config = config::ReadConfig(confFilePath);
  if (!config) {
    return std::unexpected(model::StartFailure{model::StartCause::Configuration,
                                               "Config read error: " + config.error().message});
  }

  std::optional<LogFileCheck> logFileCheck;
  if (const auto& logConfig = config->Log; logConfig.WriteToFile) {
    auto opened = LogFileCheck::Open(logConfig.LogFilePath);
    if (!opened) {
      return std::unexpected(model::StartFailure{
          model::StartCause::LogFile, "Error opening log file: " + opened.error().message});
    }
    logFileCheck.emplace(std::move(*opened));
    const std::string& path = logConfig.LogFilePath;
    log::SetSink(std::make_shared<log::RotatingFileSink>(
        log::RotationSettings{
            .file = std::filesystem::path(std::u8string(path.begin(), path.end())),
            .maxSizeMiB = logConfig.MaxSize,
            .maxBackups = logConfig.MaxBackups,
            .maxAgeDays = logConfig.MaxAge,
        },
        std::chrono::system_clock::now));
  }

  log::Print("Application: Tavro client extension. Version: " + log::Quote(tavro::VERSION));
  log::Print("Config: " + config->String());
  handler.Init(config->Device);
  return webFront(handler, config->Server, serving);
}

}  // namespace tavro::initializer

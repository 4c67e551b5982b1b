#include "check/log_check.hpp"

#include "log/quote.hpp"

namespace tavro::check {
namespace {

std::string text(const std::filesystem::path& path) {
  const std::u8string value = path.u8string();
  return std::string(value.begin(), value.end());
}

}  // namespace

std::optional<bool> IsFolder(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) {
    return std::nullopt;
  }
  return std::filesystem::is_directory(status);
}

Results CheckLog(const model::config::Config* config, const Program& program, const Disk& disk) {
  if (config == nullptr) {
    return {{"log", Status::Skipped, "the configuration could not be read", ""}};
  }
  if (!config->Log.WriteToFile) {
    return {{"log", Status::Ok, "to " + DefaultLogDestination(program), ""}};
  }
  const std::string& setting = config->Log.LogFilePath;
  std::filesystem::path file(std::u8string(setting.begin(), setting.end()));
  std::error_code error;
  if (const auto absolute = std::filesystem::absolute(file, error); !error) {
    file = absolute.lexically_normal();
  }
  const std::string shown = log::Quote(text(file));
  const std::string who = program.service ? "the service's user" : "this user";
  std::filesystem::path folder = file.parent_path();

  Results results;
  const auto kind = disk.isFolder(file);
  if (kind && *kind) {
    return {{"log", Status::Fail, "to the file " + shown + ", which is a folder",
             "Set \"log_file_path\" to a file's path."}};
  }
  if (kind) {
    if (auto writable = disk.writable(file); !writable) {
      return {{"log", Status::Fail,
               "to the file " + shown + ", which " + who +
                   " may not write: " + writable.error().message,
               "Give " + who + " the right to write the file, or choose another path."}};
    }
    results.push_back({"log", Status::Ok, "to the file " + shown + ", writable", ""});
  } else {
    const auto folderKind = disk.isFolder(folder);
    if (!folderKind || !*folderKind) {
      return {{"log", Status::Fail,
               "to the file " + shown + ", whose folder " + log::Quote(text(folder)) +
                   " does not exist",
               "Create the folder, writable by " + who + ", or choose another path."}};
    }
    if (auto writable = disk.writable(folder); !writable) {
      return {{"log", Status::Fail,
               "to the file " + shown + ", not there yet, and " + who +
                   " may not create it: " + writable.error().message,
               "Give " + who + " the right to write the folder " + log::Quote(text(folder)) +
                   ", or choose another path."}};
    }
    results.push_back({"log", Status::Ok,
                       "to the file " + shown + ", not there yet; its folder is writable", ""});
  }

  const auto free = disk.freeBytes(folder);
  if (!free) {
    results.push_back({"log.space", Status::Warn,
                       "the room left on the log's disk is unknown: " + free.error().message,
                       "Make sure the log's disk has room for a few of its files."});
  } else {
    const std::string mib = std::to_string(*free / (1024 * 1024)) + " MiB free on the log's disk";
    if (*free < kLogSpaceWarning) {
      results.push_back({"log.space", Status::Warn, mib,
                         "Free some room, or move the log to another disk: below 50 MiB a "
                         "rotation may fail and the log stop."});
    } else {
      results.push_back({"log.space", Status::Ok, mib, ""});
    }
  }
  return results;
}

}  // namespace tavro::check

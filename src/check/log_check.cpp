#include "check/log_check.hpp"

#include <fstream>

#include "log/quote.hpp"
#include "log/rotating_file_sink.hpp"

namespace tavro::check {
namespace {

std::string text(const std::filesystem::path& path) {
  const std::u8string value = path.u8string();
  return std::string(value.begin(), value.end());
}

model::Status tryRotationIn(const std::filesystem::path& folder) {
  // Names no log uses, so that nothing of the log's is touched.
  std::filesystem::path trial;
  std::error_code error;
  for (int n = 0; trial.empty() || std::filesystem::exists(trial, error); ++n) {
    trial = folder / ("tavro-check-" + std::to_string(n) + ".trial");
  }
  std::filesystem::path moved = trial;
  moved += ".moved";
  std::ofstream file;
  if (auto opened = log::OpenLogFile(file, trial, true); !opened) {
    return opened;
  }
  file.close();
  auto renamed = log::MoveLogFile(trial, moved);
  std::filesystem::remove(renamed ? moved : trial, error);
  return renamed;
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

model::Status TryLogOpen(const std::filesystem::path& path) {
  std::error_code error;
  const bool there = std::filesystem::exists(std::filesystem::symlink_status(path, error));
  std::ofstream file;
  auto opened = log::OpenLogFile(file, path, false);
  if (opened) {
    file.close();
    if (!there) {
      std::filesystem::remove(path, error);  // made by this open: the check changes nothing
    }
  }
  return opened;
}

model::Status TryLogRotation(const std::filesystem::path& folder) {
  std::error_code error;
  // A missing folder the log makes: made here as the log makes it, and
  // removed again with its missing parents, deepest first.
  std::vector<std::filesystem::path> made;
  for (std::filesystem::path p = folder; !p.empty() && !std::filesystem::exists(p, error);
       p = p.parent_path()) {
    made.push_back(p);
    if (p == p.parent_path()) {
      break;
    }
  }
  const auto unmake = [&made] {
    std::error_code ignored;
    for (const std::filesystem::path& p : made) {
      std::filesystem::remove(p, ignored);
    }
  };
  if (auto created = log::CreateLogFolder(folder); !created) {
    unmake();
    return created;
  }
  auto tried = tryRotationIn(folder);
  unmake();
  return tried;
}

Results CheckLog(const model::config::Config* config, const Program& program, const Disk& disk) {
  return CheckLog(config, program, disk, DefaultLogDestination(program));
}

Results CheckLog(const model::config::Config* config, const Program& program, const Disk& disk,
                 const LogDestination& byDefault) {
  if (config == nullptr) {
    return {{"log", Status::Skipped, "the configuration could not be read", ""}};
  }
  if (!config->Log.WriteToFile) {
    if (byDefault.lost) {
      return {{"log", Status::Warn, "to " + byDefault.where + ": the log's entries are lost",
               "Set \"write_to_file\" to true and \"log_file_path\" to a file the service may "
               "write, e.g. \"C:\\\\ProgramData\\\\Tavro\\\\tavro.log\"."}};
    }
    return {{"log", Status::Ok, "to " + byDefault.where, ""}};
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
  const std::string folderShown = log::Quote(text(folder));
  std::filesystem::path spaceOf = folder;

  Results results;
  const auto kind = disk.isFolder(file);
  if (kind && *kind) {
    return {{"log", Status::Fail, "to the file " + shown + ", which is a folder",
             "Set \"log_file_path\" to a file's path."}};
  }
  if (!kind) {
    const auto folderKind = disk.isFolder(folder);
    if (folderKind && !*folderKind) {
      return {{"log", Status::Fail,
               "to the file " + shown + ", whose folder " + folderShown + " is a file",
               "Choose a path in a folder, writable by " + who + "."}};
    }
    if (!folderKind) {
      // The room is that of the nearest folder that is there.
      spaceOf = folder;
      while (!disk.isFolder(spaceOf) && spaceOf.has_relative_path()) {
        spaceOf = spaceOf.parent_path();
      }
      // The log makes a missing folder (and its missing parents) as it opens
      // the file: tried so, and undone.
      if (auto rotates = disk.rotate(folder); !rotates) {
        return {{"log", Status::Fail,
                 "to the file " + shown + ", whose folder " + folderShown +
                     " does not exist, and " + who +
                     " may not create it: " + rotates.error().message,
                 "Create the folder, writable by " + who + ", or choose another path."}};
      }
      results.push_back({"log", Status::Ok,
                         "to the file " + shown + ", not there yet, nor its folder " + folderShown +
                             ", which the log creates",
                         ""});
    }
  }
  if (results.empty()) {
    // As the log goes about it: it opens the file (making it when missing),
    // and a rotation renames it and starts a new one in the same folder.
    const model::Status opened = disk.open(file);
    const model::Status rotates = disk.rotate(folder);
    const std::string folderFix = "Give " + who + " the right to write the folder " + folderShown +
                                  ", or choose another path.";
    if (!kind) {
      if (!opened || !rotates) {
        return {{"log", Status::Fail,
                 "to the file " + shown + ", not there yet, and " + who +
                     " may not create it: " + (!opened ? opened : rotates).error().message,
                 folderFix}};
      }
      results.push_back({"log", Status::Ok,
                         "to the file " + shown + ", not there yet; its folder is writable", ""});
    } else if (!opened && !rotates) {
      return {{"log", Status::Fail,
               "to the file " + shown + ", which " + who + " may not write: " +
                   opened.error().message + "; nor its folder: " + rotates.error().message,
               "Give " + who + " the right to write the file and its folder " + folderShown +
                   ", or choose another path."}};
    } else if (!opened) {
      // The log moves such a file aside and starts a new one.
      results.push_back({"log", Status::Warn,
                         "to the file " + shown + ", which " + who +
                             " may not write: " + opened.error().message +
                             "; the log moves it aside and starts a new one",
                         "Give " + who + " the right to write the file, or remove it."});
    } else if (!rotates) {
      return {{"log", Status::Fail,
               "to the file " + shown +
                   ", writable, but a rotation cannot renew it in its folder: " +
                   rotates.error().message + "; the log stops once the file is full",
               folderFix}};
    } else {
      results.push_back(
          {"log", Status::Ok, "to the file " + shown + ", writable, and its folder", ""});
    }
  }

  const auto free = disk.freeBytes(spaceOf);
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

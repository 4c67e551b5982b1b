#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/config/config.hpp"

// The self-check that clinic IT runs on a workstation (-check): each check
// looks at one thing the service needs and says what it found and, when that
// is not right, what to do. Nothing here serves, changes the machine or
// reports personal data.
namespace tavro::check {

enum class Status { Ok, Warn, Fail, Skipped };

// "ok", "warn", "fail", "skipped": the report's words for a status.
std::string_view StatusName(Status status);

// What one check found: `detail` is one line; `fix`, one line saying what to
// do, is empty when the status is ok.
struct Result {
  std::string id;
  Status status = Status::Ok;
  std::string detail;
  std::string fix;

  bool operator==(const Result&) const = default;
};

using Results = std::vector<Result>;

// The program whose view of the machine is checked.
struct Program {
  std::string name;  // the executable's name without folder or extension
  bool service = false;
  bool cardReader = false;
  bool scanner = false;
};

struct Report {
  std::string program;
  std::string version;
  std::string system;
  Results checks;
};

// The report for people: a heading, a line per check with its status, the fix
// indented beneath, and a count at the end.
std::string Text(const Report& report);

// The report for a fleet tool: {"program", "version", "system", "status",
// "checks": [{"id", "status", "detail", "fix"}]}, "status" being the worst.
std::string Json(const Report& report);

// Which fields of a record are filled, never what they hold: "name, gender
// filled; birth date empty". For a card's or a scan's record.
std::string FilledMembers(std::span<const std::pair<std::string_view, bool>> members);

// 1 when a check failed, else 0.
int ExitStatus(const Report& report);

// What every check is told.
struct Context {
  const Program& program;
  std::string confFilePath;             // full path
  const model::config::Config* config;  // after the defaults; null when it could not be read
  int scanSeconds = 0;                  // -checkScan: how long to wait for a scan
};

// One check. One that needs the configuration when there is none says it was
// skipped.
using Check = std::function<Results(const Context& context)>;

}  // namespace tavro::check

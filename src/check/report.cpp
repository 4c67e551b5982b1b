#include <algorithm>
#include <array>

#include "check/check.hpp"
#include "model/json_text.hpp"

namespace tavro::check {
namespace {

Status worst(const Report& report) {
  Status status = Status::Ok;
  for (const Result& result : report.checks) {
    if (result.status == Status::Fail) {
      return Status::Fail;
    }
    if (result.status == Status::Warn) {
      status = Status::Warn;
    }
  }
  return status;
}

void member(std::string& out, std::string_view name, std::string_view value) {
  model::json::AppendString(out, name);
  out += ':';
  model::json::AppendString(out, value);
}

}  // namespace

std::string_view StatusName(Status status) {
  switch (status) {
    case Status::Ok:
      return "ok";
    case Status::Warn:
      return "warn";
    case Status::Fail:
      return "fail";
    case Status::Skipped:
      return "skipped";
  }
  return "fail";
}

std::string Text(const Report& report) {
  std::string out =
      "Check of " + report.program + " " + report.version + " on " + report.system + "\n\n";
  std::size_t idWidth = 0;
  for (const Result& result : report.checks) {
    idWidth = std::max(idWidth, result.id.size());
  }
  std::array<int, 4> counts{};
  for (const Result& result : report.checks) {
    ++counts[static_cast<std::size_t>(result.status)];
    std::string status(StatusName(result.status));
    status.resize(8, ' ');
    std::string id = result.id;
    id.resize(idWidth + 2, ' ');
    out += status + id + result.detail + "\n";
    if (!result.fix.empty()) {
      out += std::string(8 + idWidth + 2, ' ') + "-> " + result.fix + "\n";
    }
  }
  out += "\n" + std::to_string(counts[0]) + " ok, " + std::to_string(counts[1]) +
         (counts[1] == 1 ? " warning, " : " warnings, ") + std::to_string(counts[2]) + " failed, " +
         std::to_string(counts[3]) + " skipped\n";
  return out;
}

std::string Json(const Report& report) {
  std::string out = "{";
  member(out, "program", report.program);
  out += ',';
  member(out, "version", report.version);
  out += ',';
  member(out, "system", report.system);
  out += ',';
  member(out, "status", StatusName(worst(report)));
  out += ",\"checks\":[";
  for (std::size_t i = 0; i < report.checks.size(); ++i) {
    const Result& result = report.checks[i];
    out += i == 0 ? "{" : ",{";
    member(out, "id", result.id);
    out += ',';
    member(out, "status", StatusName(result.status));
    out += ',';
    member(out, "detail", result.detail);
    out += ',';
    member(out, "fix", result.fix);
    out += '}';
  }
  out += "]}\n";
  return out;
}

std::string FilledMembers(std::span<const std::pair<std::string_view, bool>> members) {
  std::string filled;
  std::string empty;
  for (const auto& [name, set] : members) {
    std::string& list = set ? filled : empty;
    list += (list.empty() ? "" : ", ") + std::string(name);
  }
  std::string text = filled.empty() ? "nothing filled" : filled + " filled";
  if (!empty.empty()) {
    text += "; " + empty + " empty";
  }
  return text;
}

int ExitStatus(const Report& report) {
  return worst(report) == Status::Fail ? 1 : 0;
}

}  // namespace tavro::check

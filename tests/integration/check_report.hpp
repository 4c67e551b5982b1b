#pragma once

// The JSON report of -check -checkJson, read back with Boost.JSON (the
// including test links tavro_model, which carries its compiled code).
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "model/error.hpp"

namespace tavro::testing {

struct CheckEntry {
  std::string id;
  std::string status;
  std::string detail;
  std::string fix;
};

struct CheckReport {
  std::string program;
  std::string status;
  std::vector<CheckEntry> checks;

  // The entries of `id`, in the report's order.
  std::vector<CheckEntry> Of(const std::string& id) const {
    std::vector<CheckEntry> found;
    for (const CheckEntry& entry : checks) {
      if (entry.id == id) {
        found.push_back(entry);
      }
    }
    return found;
  }

  // The last entry of `id`, or one with the status "missing".
  const CheckEntry& operator[](const std::string& id) const {
    static const CheckEntry missing{"", "missing", "", ""};
    for (auto entry = checks.rbegin(); entry != checks.rend(); ++entry) {
      if (entry->id == id) {
        return *entry;
      }
    }
    return missing;
  }

  // The ids of the entries that failed, in the report's order.
  std::vector<std::string> Failed() const {
    std::vector<std::string> ids;
    for (const CheckEntry& entry : checks) {
      if (entry.status == "fail") {
        ids.push_back(entry.id);
      }
    }
    return ids;
  }

  // Every detail and fix, one per line: what a person reads.
  std::string Words() const {
    std::string words;
    for (const CheckEntry& entry : checks) {
      words += entry.detail + "\n" + entry.fix + "\n";
    }
    return words;
  }
};

inline model::Result<CheckReport> ParseCheckReport(const std::string& text) {
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(text, error);
  if (error || !value.is_object()) {
    return model::Fail("not a JSON object: " + error.message() + ": " + text);
  }
  const boost::json::object& report = value.as_object();
  const auto string = [](const boost::json::object& object, const char* key) -> std::string {
    const boost::json::value* member = object.if_contains(key);
    return member != nullptr && member->is_string() ? std::string(member->as_string()) : "";
  };
  CheckReport parsed{string(report, "program"), string(report, "status"), {}};
  const boost::json::value* checks = report.if_contains("checks");
  if (checks == nullptr || !checks->is_array()) {
    return model::Fail("no \"checks\" array: " + text);
  }
  for (const boost::json::value& check : checks->as_array()) {
    if (!check.is_object()) {
      return model::Fail("a check that is not an object: " + text);
    }
    const boost::json::object& entry = check.as_object();
    parsed.checks.push_back({string(entry, "id"), string(entry, "status"), string(entry, "detail"),
                             string(entry, "fix")});
  }
  return parsed;
}

}  // namespace tavro::testing

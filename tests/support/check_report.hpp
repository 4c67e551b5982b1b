#pragma once

// The JSON report of -check -checkJson, read back.
#include <string>
#include <vector>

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

// The report in `text`, or why it is not one.
model::Result<CheckReport> ParseCheckReport(const std::string& text);

}  // namespace tavro::testing

#include "support/check_report.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace tavro::testing {

model::Result<CheckReport> ParseCheckReport(const std::string& text) {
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

// Card and barcode fields are outside bytes too: whatever they hold, the JSON
// text written from them must parse, and give back each field with every
// byte that is not valid UTF-8 replaced by U+FFFD.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "fuzz_check.hpp"
#include "model/json_text.hpp"
#include "model/policy.hpp"
#include "text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tavro::model::Policy;
  if (size == 0) {
    return 0;
  }
  // The first byte is the gender; the rest, split at zero bytes, the texts.
  Policy policy;
  policy.Gender = data[0];
  std::array<std::string*, 10> texts = {
      &policy.Device,    &policy.Card, &policy.Name,   &policy.Surname,   &policy.Patronymic,
      &policy.BirthDate, &policy.Type, &policy.Number, &policy.IssueDate, &policy.InsuranceNumber};
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  for (std::string* text : texts) {
    const auto end = rest.find('\0');
    *text = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }

  const std::string json = tavro::model::json::ToJson(policy);
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(json, ec);
  FUZZ_CHECK(!ec);
  const boost::json::object& object = value.as_object();
  FUZZ_CHECK(object.at("gender").as_int64() == policy.Gender);
  const std::array<const char*, 10> keys = {
      "device",    "card",       "name",         "surname",         "patronymic",
      "birthDate", "policyType", "policyNumber", "policyIssueDate", "insuranceAccountNumber"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    FUZZ_CHECK(object.at(keys[i]).as_string() == tavro::text::ToValidUtf8(*texts[i]));
  }
  for (const char c : json) {
    // Nothing that a page could take for markup, and no raw control byte.
    FUZZ_CHECK(c != '<' && c != '>' && c != '&' && static_cast<unsigned char>(c) >= 0x20);
  }
  return 0;
}

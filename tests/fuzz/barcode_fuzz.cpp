// The bytes of a scan, as the serial port delivers them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz_check.hpp"
#include "scanner/decoder/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto patient = tavro::scanner::decoder::Decode(std::span(data, size));
  if (!patient) {
    FUZZ_CHECK(!patient.error().message.empty());
    return 0;
  }
  const std::string& type = patient->PolicyType;
  if (type == "ENP") {
    // The sixteen characters as read, whatever they are.
    FUZZ_CHECK(patient->PolicyNumber == std::string_view(reinterpret_cast<const char*>(data),
                                                         std::min<std::size_t>(size, 16)));
    FUZZ_CHECK(patient->FullName.empty());
    return 0;
  }
  FUZZ_CHECK(type == "OMS10" || type == "OMS20");
  FUZZ_CHECK(!patient->PolicyNumber.empty());
  for (const char c : patient->PolicyNumber) {
    FUZZ_CHECK(c >= '0' && c <= '9');
  }
  return 0;
}

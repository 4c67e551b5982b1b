// A configuration file as an administrator (or a broken editor) wrote it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = tavro::config::DecodeConfig(text);
  if (!config) {
    FUZZ_CHECK(!config.error().message.empty());
    return 0;
  }
  tavro::config::redefineConfig(*config);
  FUZZ_CHECK(config->Server.Port != 0);
  FUZZ_CHECK(!config->String().empty());
  return 0;
}

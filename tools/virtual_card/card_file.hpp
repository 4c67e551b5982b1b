#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "model/error.hpp"
#include "model/policy.hpp"

namespace tavro::tools {

// A policy card described in a text file: its type, the record it stores,
// and what that record decodes to. Lines:
//   card <registered card type name>
//   data <bytes in hexadecimal, two digits each, separated by spaces>...
//   expect <JSON key of a Policy field> <value, to the end of the line>
// '#' starts a comment; blank lines are skipped. The data lines together
// are the record: file 0201 of an MHI card, record 1 of an RK or KZNO card.
struct CardFile {
  std::string cardType;
  std::vector<std::uint8_t> record;
  model::Policy expected;  // fields not named by an expect line stay empty
};

model::Result<CardFile> ParseCardFile(std::string_view text);
model::Result<CardFile> ReadCardFile(const std::filesystem::path& path);

}  // namespace tavro::tools

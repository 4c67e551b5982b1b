#pragma once

#include <string>
#include <string_view>

namespace tavro::log {

// The %q of our log formats: `value` in double quotes with Go strconv.Quote's
// escapes (\" \\ \a \b \f \n \r \t \v; other non-printable characters as
// \xNN, \uNNNN or \UNNNNNNNN; each byte outside valid UTF-8 as \xNN), so a
// log line always shows exactly which bytes a device or a page sent.
std::string Quote(std::string_view value);

}  // namespace tavro::log

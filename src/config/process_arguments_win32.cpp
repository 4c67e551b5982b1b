#include <windows.h>

#include <shellapi.h>

#include "config/config.hpp"
#include "text/windows.hpp"

namespace tavro::config {

// main's argv is in the ANSI code page, which cannot hold every path a
// clinic may use; the wide command line can.
std::vector<std::string> ProcessArguments(int argc, char** argv) {
  int count = 0;
  const text::LocalPointer<LPWSTR> wide(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!wide) {
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    args.push_back(text::FromWide(wide.get()[i]));
  }
  return args;
}

}  // namespace tavro::config

#pragma once

#include <string>
#include <string_view>

#include "model/error.hpp"

// Failures of operating-system calls, in one form everywhere: the call and
// what it acted on, then the system's own description ("open /dev/ttyACM0:
// No such file or directory").
namespace tavro::os {

// The system's description of an error code: an errno value on POSIX, a
// GetLastError value on Windows (in UTF-8, without a trailing full stop).
std::string SystemMessage(int code);

// The thread's last error code: errno, or GetLastError().
int LastErrorCode();

// The C runtime's description of an errno value. The same as SystemMessage
// on POSIX; on Windows errno values are not GetLastError codes.
std::string ErrnoMessage(int code);

// "<what>: <message>".
inline model::Error CallError(std::string_view what, std::string_view message) {
  return model::Error{std::string(what) + ": " + std::string(message)};
}

// The call named by `what` failed with `code`.
inline model::Error CallError(std::string_view what, int code) {
  return CallError(what, SystemMessage(code));
}

// The call named by `what` just failed; its code is the thread's last error.
inline model::Error LastError(std::string_view what) {
  return CallError(what, LastErrorCode());
}

// The C or C++ library call named by `what` just failed; errno says why, or
// `fallback` when the library left it 0 (streams need not set it, so clear
// errno before the call).
model::Error ErrnoError(std::string_view what, int fallback);

}  // namespace tavro::os

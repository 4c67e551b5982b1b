#pragma once

// Text helpers for the Win32 backends; built on Windows only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::text {

// Owns memory that the system allocated for the caller with LocalAlloc
// (FormatMessageW's buffer, CommandLineToArgvW's list): LocalFree when it goes.
struct LocalFreeDeleter {
  void operator()(void* memory) const noexcept;
};
template <typename T>
using LocalPointer = std::unique_ptr<T, LocalFreeDeleter>;

std::wstring ToWide(std::string_view utf8);
std::string FromWide(std::wstring_view wide);

// The system's description of a Win32 error code, in UTF-8, without the
// trailing line break and full stop; nothing when the system has none.
std::optional<std::string> FindSystemErrorMessage(unsigned long code);

// The same, or "Win32 error CODE".
std::string SystemErrorMessage(unsigned long code);

}  // namespace tavro::text

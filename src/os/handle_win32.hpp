#pragma once

// Windows only: included by *_win32.cpp files.

#include <windows.h>

#include "os/unique.hpp"

namespace tavro::os {

// Win32 calls report no handle as either NULL (CreateThread) or
// INVALID_HANDLE_VALUE (CreateFileW); both are taken for empty.
struct HandleTraits {
  using Handle = HANDLE;
  static constexpr HANDLE kEmpty = nullptr;
  static bool IsValid(HANDLE handle) noexcept {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
  }
  static void Close(HANDLE handle) noexcept;
};

// A kernel object HANDLE that closes with its owner.
using UniqueHandle = UniqueResource<HandleTraits>;

// An open registry key.
struct RegistryKeyTraits {
  using Handle = HKEY;
  static constexpr HKEY kEmpty = nullptr;
  static bool IsValid(HKEY key) noexcept { return key != nullptr; }
  static void Close(HKEY key) noexcept { RegCloseKey(key); }
};

// A registry key that closes with its owner.
using UniqueKey = UniqueResource<RegistryKeyTraits>;

}  // namespace tavro::os

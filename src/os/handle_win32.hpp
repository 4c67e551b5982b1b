#pragma once

// Windows only: included by *_win32.cpp files.

#include <windows.h>

#include <utility>

namespace tavro::os {

// A kernel object HANDLE that closes with its owner. Win32 calls report no
// handle as either NULL (CreateThread) or INVALID_HANDLE_VALUE (CreateFileW);
// the owner takes both for empty.
class UniqueHandle {
 public:
  UniqueHandle() noexcept = default;
  explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const noexcept { return handle_; }
  explicit operator bool() const noexcept {
    return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
  }

  // Gives up ownership without closing; the owner is left empty.
  HANDLE release() noexcept { return std::exchange(handle_, nullptr); }

  // Closes what is held and takes `handle` instead.
  void reset(HANDLE handle = nullptr) noexcept;

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace tavro::os

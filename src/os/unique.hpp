#pragma once

#include <utility>

namespace tavro::os {

// The one owner of a system handle, which closes it when it goes. `Traits`
// says what the handle is: its type `Handle`, the value `kEmpty` that owns
// nothing, `IsValid(handle)` and `Close(handle)`.
template <typename Traits>
class UniqueResource {
 public:
  using Handle = typename Traits::Handle;

  UniqueResource() noexcept = default;
  explicit UniqueResource(Handle handle) noexcept : handle_(handle) {}
  UniqueResource(UniqueResource&& other) noexcept : handle_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  ~UniqueResource() { reset(); }

  Handle get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return Traits::IsValid(handle_); }

  // Gives up ownership without closing; the owner is left empty.
  Handle release() noexcept { return std::exchange(handle_, Traits::kEmpty); }

  // Closes what is held, unless it is `handle` itself, and takes `handle`.
  void reset(Handle handle = Traits::kEmpty) noexcept {
    if (Traits::IsValid(handle_) && handle_ != handle) {
      Traits::Close(handle_);
    }
    handle_ = handle;
  }

 private:
  Handle handle_ = Traits::kEmpty;
};

}  // namespace tavro::os

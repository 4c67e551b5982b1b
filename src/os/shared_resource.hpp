#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "os/unique.hpp"

namespace tavro::os {

// A system handle that calls on other threads borrow while one owner may
// close it at any moment. Close drops the owner's share without waiting for
// the borrowers; the handle closes when the last share goes: at once when
// nobody holds it, else when the last call in progress lets go. So it is
// never closed under a call that uses it, and never left open by a close
// that came while a call was between its check and its end.
template <typename Traits>
class SharedResource {
 public:
  using Resource = UniqueResource<Traits>;
  // A share of the handle: keeps it open while held; empty once closed.
  using Share = std::shared_ptr<const Resource>;

  SharedResource() = default;
  explicit SharedResource(Resource resource)
      : share_(resource ? std::make_shared<const Resource>(std::move(resource)) : nullptr) {}
  SharedResource(const SharedResource&) = delete;
  SharedResource& operator=(const SharedResource&) = delete;

  // A share for one call; empty when the handle has been closed.
  Share Borrow() const {
    std::lock_guard lock(mutex_);
    return share_;
  }

  bool Closed() const {
    std::lock_guard lock(mutex_);
    return share_ == nullptr;
  }

  // Gives up the owner's share and hands it to the caller (empty when closed
  // before), so that the caller can end a call in progress on the handle;
  // the handle closes when that share and every borrowed one have gone.
  Share Close() {
    std::lock_guard lock(mutex_);
    return std::exchange(share_, nullptr);
  }

 private:
  mutable std::mutex mutex_;  // guards share_, not the handle
  Share share_;
};

}  // namespace tavro::os

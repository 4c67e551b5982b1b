/*
 * Holds the ownership part of LoadedLibrary that is the same on each platform: assignment and
 * destruction both release through Close.
 */
#include "os/library.hpp"

namespace tavro::os {

LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& other) noexcept {
  // Without this check, assigning a library to itself would unload it.
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    name_ = std::move(other.name_);
    // Leaves the source empty, so its destructor does not unload the library a second time.
    other.handle_ = nullptr;
  }
  return *this;
}

LoadedLibrary::~LoadedLibrary() {
  Close();
}

}  // namespace tavro::os

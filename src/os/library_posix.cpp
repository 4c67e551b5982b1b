/*
 * Implements LoadedLibrary over dlopen, dlsym and dlclose, with dlerror's text in the errors.
 */
#include <dlfcn.h>

#include "os/library.hpp"

namespace tavro::os {
namespace {

// dlerror's text names the library and the reason.
std::string DlError() {
  // dlerror clears its message as it returns it, so it is called once and the result kept.
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

model::Result<LoadedLibrary> LoadedLibrary::Open(const std::string& name) {
  // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
  // keeps the exports out of later libraries' lookups.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return model::Fail("dlopen " + name + ": " + DlError());
  }
  return LoadedLibrary(handle, name);
}

model::Result<void*> LoadedLibrary::Symbol(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  // A symbol whose address is null also counts as a failure; dlerror was cleared above, so no
  // stale message is reported for it.
  if (address == nullptr) {
    return model::Fail("dlsym " + std::string(name) + " in " + name_ + ": " + DlError());
  }
  return address;
}

void LoadedLibrary::Close() noexcept {
  if (handle_ != nullptr) {
    ::dlclose(handle_);
    handle_ = nullptr;
  }
}

}  // namespace tavro::os

#include <windows.h>

#include "os/error.hpp"
#include "os/library.hpp"
#include "text/windows.hpp"

namespace tavro::os {

model::Result<LoadedLibrary> LoadedLibrary::Open(const std::string& name) {
  // Only the system folder: a library of the same name beside the program or
  // in the working folder must not be picked up instead.
  HMODULE module =
      ::LoadLibraryExW(text::ToWide(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    return std::unexpected(LastError("LoadLibrary " + name));
  }
  return LoadedLibrary(module, name);
}

model::Result<void*> LoadedLibrary::Symbol(const char* name) const {
  FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), name);
  if (address == nullptr) {
    return std::unexpected(LastError("GetProcAddress " + std::string(name) + " in " + name_));
  }
  return reinterpret_cast<void*>(address);
}

void LoadedLibrary::Close() noexcept {
  if (handle_ != nullptr) {
    ::FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = nullptr;
  }
}

}  // namespace tavro::os

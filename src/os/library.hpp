#pragma once

#include <string>
#include <utility>

#include "model/error.hpp"

namespace tavro::os {

// A shared library loaded by name (dlopen / LoadLibraryW), unloaded when its
// owner goes.
class LoadedLibrary {
 public:
  // Loads `name` the way the system searches for libraries.
  static model::Result<LoadedLibrary> Open(const std::string& name);

  LoadedLibrary(LoadedLibrary&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), name_(std::move(other.name_)) {}
  LoadedLibrary& operator=(LoadedLibrary&& other) noexcept;
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  ~LoadedLibrary();

  // The address of an exported function or variable.
  model::Result<void*> Symbol(const char* name) const;

  const std::string& Name() const { return name_; }

 private:
  LoadedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void Close() noexcept;

  void* handle_;
  std::string name_;
};

}  // namespace tavro::os

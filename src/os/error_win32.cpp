/*
 * Takes the thread's code from GetLastError and has text::SystemErrorMessage describe it; the
 * casts bridge int and the unsigned DWORD.
 */
#include <windows.h>

#include "os/error.hpp"
#include "text/windows.hpp"

namespace tavro::os {

std::string SystemMessage(int code) {
  return text::SystemErrorMessage(static_cast<unsigned long>(code));
}

int LastErrorCode() {
  return static_cast<int>(::GetLastError());
}

}  // namespace tavro::os

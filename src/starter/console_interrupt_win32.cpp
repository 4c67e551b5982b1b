#include <windows.h>

#include "starter/starter.hpp"

namespace tavro::starter {
namespace {

BOOL WINAPI ExitWithStatus2(DWORD) {
  ExitProcess(2);
  return TRUE;
}

}  // namespace

void ExitOnConsoleInterrupt() {
  SetConsoleCtrlHandler(ExitWithStatus2, TRUE);
}

}  // namespace tavro::starter

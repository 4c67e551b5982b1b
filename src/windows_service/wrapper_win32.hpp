#pragma once

// Windows only: the seam of the Win32 backend, for programs built to test it.

#include <windows.h>

#include <memory>

#include "windows_service/wrapper.hpp"

namespace tavro::windows_service::wrapper {

// What a run takes from the system; the programs get the real one.
struct Win32System {
  // How the process was started (ServiceRun over its token and its parent).
  bool serviceRun;
  // StartServiceCtrlDispatcherW: connects to the service manager and returns
  // once the service has stopped, or fails (1063 when nothing started the
  // process as a service).
  BOOL(WINAPI* startDispatcher)(const SERVICE_TABLE_ENTRYW* table);
};

// The service object over `program` with `system` in place of the real one.
model::Result<std::unique_ptr<Service>> New(Program& program, const ServiceConfig& config,
                                            const Win32System& system);

}  // namespace tavro::windows_service::wrapper

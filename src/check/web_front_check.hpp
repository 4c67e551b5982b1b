#pragma once

#include "check/check.hpp"

namespace tavro::check {

// The web front's checks on this machine, which every program makes: the
// port (CheckPort), then the certificate (CheckTls), over the real seams
// and the system clock. Its own header, free of Asio and OpenSSL, so that
// the programs' entry points see no <windows.h> macros.
Results CheckWebFront(const Context& context);

}  // namespace tavro::check

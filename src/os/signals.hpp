#pragma once

namespace tavro::os {

// A write to a connection the peer has closed must fail, not end the
// process: the hosts call this at start, before anything writes to a socket.
void IgnoreBrokenPipes();

}  // namespace tavro::os

/*
 * Ignores SIGPIPE for the whole process, so a write to a closed connection returns EPIPE.
 */
#include <csignal>

#include "os/signals.hpp"

namespace tavro::os {

void IgnoreBrokenPipes() {
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace tavro::os

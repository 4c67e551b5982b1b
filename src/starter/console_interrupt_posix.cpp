#include <signal.h>
#include <unistd.h>

#include "starter/starter.hpp"

namespace tavro::starter {
namespace {

extern "C" void ExitWithStatus2(int) {
  ::_exit(2);
}

}  // namespace

void ExitOnConsoleInterrupt() {
  struct sigaction action {};
  action.sa_handler = ExitWithStatus2;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace tavro::starter

#include "os/signals.hpp"

namespace tavro::os {

void IgnoreBrokenPipes() {}  // Windows has no SIGPIPE: a write fails on its own

}  // namespace tavro::os

#include "check/web_front_check.hpp"

#include <chrono>

#include "check/port_check.hpp"
#include "check/tls_check.hpp"

namespace tavro::check {

Results CheckWebFront(const Context& context) {
  Results results = CheckPort(context.config, context.program, RealPortProbe());
  for (Result& result : CheckTls(context.config, context.program, std::chrono::system_clock::now(),
                                 RealTlsTrust())) {
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace tavro::check

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "check/check.hpp"
#include "model/config/config.hpp"
#include "model/error.hpp"
#include "model/policy.hpp"
#include "model/reader.hpp"

// The service of this product that already serves this configuration's port.
// A device check beside it asks it over its own front (REST or WebSocket, as
// it serves) rather than taking the device away from it. Its own header, free
// of Asio, so that the programs' entry points see no <windows.h> macros.
namespace tavro::check {

struct RunningService {
  std::uint32_t pid = 0;
  std::string name;  // "scanner_console"
  std::string host;  // where it is asked: "127.0.0.1", "::1"
  std::uint16_t port = 0;
  bool tls = false;
  bool webSocket = false;

  bool operator==(const RunningService&) const = default;
};

// "scanner_console (pid 1234)".
std::string Described(const RunningService& service);

// What a device check asks of a running service.
struct ServiceFront {
  // The program of this product, for `program`'s devices, that serves the
  // port of `config` now: what the port check calls "running already".
  // Nothing when the port is free or another program holds it.
  std::function<std::optional<RunningService>(const model::config::Config& config,
                                              const Program& program)>
      find;
  // Its readers, as its /readers (or its WebSocket's "readers" message) lists
  // them; an error when it does not answer within a few seconds.
  std::function<model::Result<std::vector<model::Reader>>(const RunningService& service)> readers;
  // The first scan it serves within `wait` (its /data polled, or its
  // WebSocket's pushes read): the record, nothing when none came.
  std::function<model::Result<std::optional<model::Policy>>(const RunningService& service,
                                                            std::chrono::seconds wait)>
      scan;
};

// The machine's: the port looked up as the port check does, the service
// asked over loopback.
ServiceFront RealServiceFront();

// "\"scanner\"; \"Reader 0\" with a card": the readers a service lists.
std::string ListedReaders(const std::vector<model::Reader>& readers);

}  // namespace tavro::check

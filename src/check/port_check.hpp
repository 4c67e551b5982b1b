#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "check/check.hpp"
#include "check/service_front.hpp"
#include "model/error.hpp"
#include "webserver/listener.hpp"

namespace tavro::check {

// The process that listens on a port.
struct PortHolder {
  // None when this user may not see which process owns the socket (another
  // user's process on Linux, unless the check runs as root), or the system
  // does not say.
  std::optional<std::uint32_t> pid;
  // Its program's file name as the system shows it ("nginx",
  // "scanner_service.exe"); empty when unknown.
  std::string name;
  // The socket owner's user name, for when the process is not known.
  std::string user;
};

// What the port check asks of the machine.
struct PortProbe {
  // Binds every address of `plan` at `port` as the web server does and
  // closes them at once.
  std::function<std::expected<void, webserver::BindFailure>(const webserver::ListenPlan& plan,
                                                            std::int32_t port)>
      bind;
  // The process listening where a bind to `endpoint` collides: on its
  // address or on every address, at its port; nothing when none listens.
  std::function<model::Result<std::optional<PortHolder>>(
      const boost::asio::ip::tcp::endpoint& endpoint)>
      holder;
  // The HTTP status of the answer to GET /readers at `endpoint` (over TLS
  // when `tls`, the certificate not verified), or why none came within a
  // second.
  std::function<model::Result<unsigned>(const boost::asio::ip::tcp::endpoint& endpoint, bool tls)>
      askReaders;
};

// The machine as this process sees it.
PortProbe RealPortProbe();

// PortProbe::askReaders of the machine: GET /readers on `endpoint`, the
// status of the answer, through the client that asks a running service.
model::Result<unsigned> AskReadersStatus(const boost::asio::ip::tcp::endpoint& endpoint, bool tls);

// Whether the web server could take its port now, and when not, who holds
// it: this program already running (ok), another of this service's programs
// (warn: only one can serve), or a foreign program (fail, named with its pid).
Results CheckPort(const model::config::Config* config, const Program& program,
                  const PortProbe& probe);

// The program of this product for `program`'s devices that holds the port
// of `config`: CheckPort's "this program, running already", whether it
// answers or not. Nothing when the port is free or another program holds it,
// or the system does not name the holder.
std::optional<RunningService> FindRunningService(const model::config::Config& config,
                                                 const Program& program, const PortProbe& probe);

// The program of this service that `name` (a file name, with or without
// ".exe") is, e.g. "scanner_service"; nothing for a foreign program.
std::optional<std::string_view> OurProgram(std::string_view name);

// Which of the `listening` addresses takes a bind to `wanted`: the same
// address first, else an unspecified one ("every interface"), IPv4 before
// IPv6 for an IPv4 address; nothing when none does.
std::optional<std::size_t> CollidingListener(std::span<const boost::asio::ip::address> listening,
                                             const boost::asio::ip::address& wanted);

// The process listening on the port of `endpoint`, as the system tells.
model::Result<std::optional<PortHolder>> FindPortHolder(
    const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tavro::check

#include "check/port_check.hpp"

#include <array>
#include <cctype>

namespace tavro::check {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::array<std::string_view, 6> kPrograms = {"card_reader_console", "scanner_console",
                                                       "mix_console",         "card_reader_service",
                                                       "scanner_service",     "mix_service"};

bool endsWithNoCase(std::string_view text, std::string_view end) {
  if (text.size() < end.size()) {
    return false;
  }
  text = text.substr(text.size() - end.size());
  for (std::size_t i = 0; i < end.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != end[i]) {
      return false;
    }
  }
  return true;
}

// "scanner" of "scanner_console": the device variant, which both hosts share.
std::string_view variant(std::string_view program) {
  return program.substr(0, program.rfind('_'));
}

// An IPv4 address as itself, also when written as an IPv4-mapped IPv6 one.
asio::ip::address plain(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::string addresses(const webserver::ListenPlan& plan) {
  std::string text;
  for (std::size_t i = 0; i < plan.addresses.size(); ++i) {
    text += i == 0 ? "" : (i + 1 == plan.addresses.size() ? " and " : ", ");
    text += plan.addresses[i].dualStack ? "every interface" : plan.addresses[i].ip.to_string();
  }
  return text;
}

std::string described(const PortHolder& holder) {
  if (!holder.pid) {
    return holder.user.empty()
               ? "a program that the system does not name"
               : "a program of user " + holder.user + " that this user may not look into";
  }
  const std::string pid = "(pid " + std::to_string(*holder.pid) + ")";
  return holder.name.empty() ? "a program " + pid + " whose name is unknown"
                             : holder.name + " " + pid;
}

// Where to ask a program that holds the port of `endpoint`: one on every
// interface is asked on 127.0.0.1, which it serves whether it listens on
// 0.0.0.0 or on :: for both IPv4 and IPv6.
tcp::endpoint reachable(const tcp::endpoint& endpoint) {
  if (!endpoint.address().is_unspecified()) {
    return endpoint;
  }
  return {asio::ip::address_v4::loopback(), endpoint.port()};
}

// How an asked program answered, for the report.
std::string answered(const model::Result<unsigned>& answer) {
  return answer ? "which answers GET /readers (HTTP " + std::to_string(*answer) + ")"
                : "which does not answer GET /readers: " + answer.error().message;
}

}  // namespace

std::optional<std::string_view> OurProgram(std::string_view name) {
  if (endsWithNoCase(name, ".exe")) {
    name.remove_suffix(4);
  }
  for (std::string_view program : kPrograms) {
    if (name.size() == program.size() && endsWithNoCase(name, program)) {
      return program;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> CollidingListener(std::span<const asio::ip::address> listening,
                                             const asio::ip::address& wanted) {
  const asio::ip::address want = plain(wanted);
  // Lower is nearer: the same address, then every interface of the same
  // family, then every interface of IPv6, which takes IPv4 too unless it is
  // IPv6 only.
  std::optional<std::size_t> best;
  int bestRank = 3;
  for (std::size_t i = 0; i < listening.size(); ++i) {
    const asio::ip::address address = plain(listening[i]);
    int rank = 3;
    if (want.is_unspecified()) {
      rank = 0;  // every interface collides with every listener on the port
    } else if (address == want) {
      rank = 0;
    } else if (address.is_unspecified() && address.is_v4() == want.is_v4()) {
      rank = 1;
    } else if (address.is_unspecified() && address.is_v6() && want.is_v4()) {
      rank = 2;
    }
    if (rank < bestRank) {
      best = i;
      bestRank = rank;
    }
  }
  return best;
}

std::optional<RunningService> FindRunningService(const model::config::Config& config,
                                                 const Program& program, const PortProbe& probe) {
  const model::config::ServerConfig& server = config.Server;
  auto plan = webserver::PlanListen(server.ListenAddress);
  if (!plan || server.Port < 1 || server.Port > 65535) {
    return std::nullopt;
  }
  auto bound = probe.bind(*plan, server.Port);
  if (bound) {
    return std::nullopt;
  }
  auto holder = probe.holder(bound.error().endpoint);
  if (!holder || !*holder || !(*holder)->pid) {
    return std::nullopt;
  }
  const PortHolder& who = **holder;
  const auto ours = OurProgram(who.name);
  if (!ours || variant(*ours) != variant(program.name)) {
    return std::nullopt;
  }
  const tcp::endpoint at = reachable(bound.error().endpoint);
  return RunningService{.pid = *who.pid,
                        .name = std::string(*ours),
                        .host = at.address().to_string(),
                        .port = at.port(),
                        .tls = server.UseSSL,
                        .webSocket = server.UseWs};
}

PortProbe RealPortProbe() {
  return {.bind = webserver::TryBind, .holder = FindPortHolder, .askReaders = AskReadersStatus};
}

Results CheckPort(const model::config::Config* config, const Program& program,
                  const PortProbe& probe) {
  constexpr std::string_view kId = "web_front.port";
  if (config == nullptr) {
    return {{std::string(kId), Status::Skipped, "the configuration could not be read", ""}};
  }
  const model::config::ServerConfig& server = config->Server;
  const std::string port = std::to_string(server.Port);
  auto plan = webserver::PlanListen(server.ListenAddress);
  if (!plan) {
    return {{std::string(kId), Status::Fail, plan.error().message,
             "Set \"listen_address\" to \"localhost\" (the usual), \"0.0.0.0\", \"::\" or one "
             "address of this computer."}};
  }
  const std::string where = "port " + port + " on " + addresses(*plan);
  auto bound = probe.bind(*plan, server.Port);
  if (bound) {
    return {{std::string(kId), Status::Ok, where + " is free", ""}};
  }
  const webserver::BindFailure& failure = bound.error();
  const std::string pageFollows = "; the address the page uses (" +
                                  std::string(server.UseSSL ? "https" : "http") +
                                  "://localhost:" + port + "/) must change with it.";
  if (server.Port < 0 || server.Port > 65535) {
    return {{std::string(kId), Status::Fail, failure.error.message,
             "Set \"server_port\" to a port from 1024 to 65535" + pageFollows}};
  }
  auto holder = probe.holder(failure.endpoint);
  if (!holder) {
    return {
        {std::string(kId), Status::Fail,
         failure.error.message + "; which program holds it is unknown: " + holder.error().message,
         "Stop the program that holds port " + port + ", or set \"server_port\" to a free port" +
             pageFollows}};
  }
  if (!*holder) {
    if (failure.inUse) {
      return {{std::string(kId), Status::Fail,
               failure.error.message + ", but no program listens on it",
               "Set \"server_port\" to a free port" + pageFollows}};
    }
    return {{std::string(kId), Status::Fail, failure.error.message,
             "Set \"listen_address\" to an address of this computer (\"localhost\" as a rule) "
             "and \"server_port\" to a port this user may take (1024 to 65535)."}};
  }
  const PortHolder& who = **holder;
  const std::string at =
      "port " + port + " on " +
      (failure.endpoint.address().is_unspecified() ? std::string("every interface")
                                                   : failure.endpoint.address().to_string());
  const std::string taken = at + " is taken by " + described(who);
  const auto ours = OurProgram(who.name);
  if (!who.pid) {
    // Most often the service under its own user, which an unprivileged check
    // may not look into: an HTTP answer on /readers makes that likely, and
    // root can tell for sure.
    const auto answer = probe.askReaders(reachable(failure.endpoint), server.UseSSL);
    if (answer) {
      return {{std::string(kId), Status::Warn, taken + ", " + answered(answer),
               "Run the check as root (or an administrator) to name the program."}};
    }
    return {{std::string(kId), Status::Fail, taken + ", " + answered(answer),
             "Run the check as root (or an administrator) to name the program; stop it, or set "
             "\"server_port\" to a free port" +
                 pageFollows}};
  }
  if (!ours) {
    return {{std::string(kId), Status::Fail, taken,
             "Stop " + described(who) + ", or set \"server_port\" to a free port" + pageFollows}};
  }
  const auto answer = probe.askReaders(reachable(failure.endpoint), server.UseSSL);
  const std::string served = at + " is served by " + described(who) + ", " + answered(answer);
  if (variant(*ours) == variant(program.name)) {
    if (!answer) {
      return {{std::string(kId), Status::Warn, served + ": this program, running already",
               "Restart " + std::string(*ours) +
                   "; if it does not answer then either, its log says why."}};
    }
    return {{std::string(kId), Status::Ok, served + ": this program, running already", ""}};
  }
  return {{std::string(kId), Status::Warn,
           served + ": another program of this service, and only one of them can serve on the "
                    "port",
           "Run only one of them: stop " + described(who) +
               ", or set another \"server_port\" for one of them" + pageFollows}};
}

}  // namespace tavro::check

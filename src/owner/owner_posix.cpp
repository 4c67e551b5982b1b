#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "os/error.hpp"
#include "os/fd_posix.hpp"
#include "owner/owner.hpp"

namespace tavro::owner {
namespace {

Endpoint fromDiag(bool v4, const __be32* address, __be16 port) {
  Endpoint endpoint;
  if (v4) {
    std::array<std::uint8_t, 4> bytes;
    std::memcpy(bytes.data(), address, bytes.size());
    endpoint = V4(bytes, 0);
  } else {
    std::memcpy(endpoint.ip.data(), address, endpoint.ip.size());
  }
  endpoint.port = ntohs(port);
  return endpoint;
}

void toDiag(const Endpoint& endpoint, bool v4, __be32* address, __be16& port) {
  if (v4) {
    std::memcpy(address, endpoint.ip.data() + 12, 4);
  } else {
    std::memcpy(address, endpoint.ip.data(), endpoint.ip.size());
  }
  port = htons(endpoint.port);
}

// Asks the kernel for the one TCP socket whose local end is the
// connection's remote end (what `ss -e` does, with no privileges): an exact
// request, not a dump of the table.
model::Result<std::vector<SocketRow>> peerSocket(const Connection& connection) {
  const bool v4 = IsV4(connection.local) && IsV4(connection.remote);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = v4 ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  inet_diag_sockid& id = message.request.id;
  toDiag(connection.remote, v4, id.idiag_src, id.idiag_sport);
  toDiag(connection.local, v4, id.idiag_dst, id.idiag_dport);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  os::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) {
    return std::unexpected(os::LastError("socket NETLINK_SOCK_DIAG"));
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return std::unexpected(os::LastError("sock_diag send"));
  }
  // One inet_diag_msg with its attributes, or an error; far below this.
  alignas(nlmsghdr) char buffer[8192];
  ssize_t got;
  do {
    got = ::recv(fd.get(), buffer, sizeof(buffer), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return std::unexpected(os::LastError("sock_diag receive"));
  }
  std::vector<SocketRow> rows;
  int left = static_cast<int>(got);
  for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
       header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type == NLMSG_DONE) {
      break;
    }
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      if (error->error == 0 || error->error == -ENOENT) {
        continue;  // no such socket: found nothing
      }
      return std::unexpected(os::CallError("sock_diag", -error->error));
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* answer = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    const bool answerV4 = answer->idiag_family == AF_INET;
    rows.push_back({fromDiag(answerV4, answer->id.idiag_src, answer->id.idiag_sport),
                    fromDiag(answerV4, answer->id.idiag_dst, answer->id.idiag_dport),
                    answer->idiag_uid});
  }
  return rows;
}

}  // namespace

model::Result<SocketTable> SystemTable() {
  return SocketTable{
      .rows = peerSocket,
      .identity = [](std::uint32_t uid) -> model::Result<std::uint32_t> { return uid; },
      .self = static_cast<std::uint32_t>(::geteuid()),
  };
}

}  // namespace tavro::owner

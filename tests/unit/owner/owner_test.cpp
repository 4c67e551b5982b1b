#include "owner/owner.hpp"

#include <map>
#include <optional>

#include <gtest/gtest.h>

namespace tavro::owner {
namespace {

Endpoint Loopback4(std::uint16_t port) {
  return V4({127, 0, 0, 1}, port);
}

Endpoint Loopback6(std::uint16_t port) {
  Endpoint endpoint;
  endpoint.ip[15] = 1;
  endpoint.port = port;
  return endpoint;
}

// The server listens on 5000; the page's browser connects from 41000.
const Connection kV4{Loopback4(5000), Loopback4(41000)};
const Connection kV6{Loopback6(5000), Loopback6(41000)};

SocketRow Peer(const Connection& c, std::uint32_t owner) {
  return {c.remote, c.local, owner};
}
SocketRow Ours(const Connection& c, std::uint32_t owner) {
  return {c.local, c.remote, owner};
}

// A socket table as each platform fills it: Linux answers only the peer's
// socket and its uid is the identity; Windows lists every connection (both
// ends of each loopback one) with process ids, mapped to sessions.
struct Platform {
  const char* name;
  bool wholeTable;
  std::map<std::uint32_t, std::uint32_t> sessions;  // empty: identity is the owner
  std::uint32_t self;
  std::uint32_t ownProcess;    // Windows: this program; Linux: its uid
  std::uint32_t sameUser;      // another process of our session, or our uid
  std::uint32_t otherUser;     // a process of another session, or another uid
  std::uint32_t unknownOwner;  // a process whose session cannot be read
};

const Platform kLinux{"linux", false, {}, 1000, 1000, 1000, 1001, 0};
const Platform kWindows{"windows", true, {{4000, 2}, {4100, 2}, {5200, 3}}, 2, 4000, 4100, 5200, 0};

SocketTable Table(const Platform& platform, std::vector<SocketRow> rows,
                  std::optional<model::Error> failure = {}) {
  return SocketTable{
      .rows = [platform, rows = std::move(rows),
               failure](const Connection& c) -> model::Result<std::vector<SocketRow>> {
        if (failure) {
          return std::unexpected(*failure);
        }
        if (platform.wholeTable) {
          return rows;
        }
        // The kernel answers for the exact pair only.
        std::vector<SocketRow> exact;
        for (const SocketRow& row : rows) {
          if (row.local == c.remote && row.remote == c.local) {
            exact.push_back(row);
          }
        }
        return exact;
      },
      .identity = [platform](std::uint32_t owner) -> model::Result<std::uint32_t> {
        if (platform.sessions.empty()) {
          return owner;
        }
        const auto found = platform.sessions.find(owner);
        if (found == platform.sessions.end()) {
          return model::Fail("ProcessIdToSessionId: The parameter is incorrect");
        }
        return found->second;
      },
      .self = platform.self,
  };
}

TEST(OwnerTest, DecisionTableOnBothPlatforms) {
  struct Case {
    const char* what;
    Connection connection;
    std::vector<SocketRow> (*rows)(const Platform&, const Connection&);
    std::optional<model::Error> failure;
    Verdict verdict;
  };
  const Case cases[] = {
      {"own user",
       kV4,
       [](const Platform& p, const Connection& c) {
         return std::vector{Ours(c, p.ownProcess), Peer(c, p.sameUser)};
       },
       {},
       Verdict::Serve},
      {"own user over IPv6",
       kV6,
       [](const Platform& p, const Connection& c) {
         return std::vector{Peer(c, p.sameUser), Ours(c, p.ownProcess)};
       },
       {},
       Verdict::Serve},
      // Our own accepted socket has the same two ends the other way round:
      // taking it for the peer's would serve every user.
      {"another user, our own socket beside it",
       kV4,
       [](const Platform& p, const Connection& c) {
         return std::vector{Ours(c, p.ownProcess), Peer(c, p.otherUser)};
       },
       {},
       Verdict::OtherUser},
      {"another user over IPv6",
       kV6,
       [](const Platform& p, const Connection& c) { return std::vector{Peer(c, p.otherUser)}; },
       {},
       Verdict::OtherUser},
      // The same ports on the other family, and other ports on this one, are other connections.
      {"owner not found",
       kV4,
       [](const Platform& p, const Connection& c) {
         return std::vector{Ours(c, p.ownProcess), Peer(kV6, p.sameUser),
                            SocketRow{Loopback4(41001), c.local, p.sameUser},
                            SocketRow{c.remote, Loopback4(5001), p.sameUser}};
       },
       {},
       Verdict::NotFound},
      {"empty table",
       kV6,
       [](const Platform&, const Connection&) { return std::vector<SocketRow>{}; },
       {},
       Verdict::NotFound},
      {"table unreadable", kV4,
       [](const Platform& p, const Connection& c) { return std::vector{Peer(c, p.sameUser)}; },
       model::Error{"socket NETLINK_SOCK_DIAG: Permission denied"}, Verdict::LookupFailed},
      // Linux: uid 0 is another user for a program run as 1000; Windows:
      // process 0, which the table names when it knows no owner.
      {"owner unknown or root",
       kV4,
       [](const Platform& p, const Connection& c) { return std::vector{Peer(c, p.unknownOwner)}; },
       {},
       Verdict::LookupFailed},
  };
  for (const Platform* platform : {&kLinux, &kWindows}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(platform->name) + ": " + c.what);
      const Decision decision =
          Decide(Table(*platform, c.rows(*platform, c.connection), c.failure), c.connection);
      Verdict expected = c.verdict;
      if (expected == Verdict::LookupFailed && !c.failure && platform->sessions.empty()) {
        expected = Verdict::OtherUser;  // on Linux the owner is a uid and always known
      }
      EXPECT_EQ(decision.verdict, expected) << decision.reason;
      EXPECT_EQ(decision.reason.empty(), expected == Verdict::Serve) << decision.reason;
      if (c.failure) {
        EXPECT_NE(decision.reason.find(c.failure->message), std::string::npos) << decision.reason;
      }
    }
  }
}

TEST(OwnerTest, V4EndpointsAreMappedIntoIpv6) {
  const Endpoint a = V4({127, 0, 0, 1}, 5000);
  EXPECT_TRUE(IsV4(a));
  EXPECT_FALSE(IsV4(Loopback6(5000)));
  EXPECT_EQ(a.ip[10], 0xff);
  EXPECT_EQ(a.ip[11], 0xff);
  EXPECT_EQ(a.ip[12], 127);
  EXPECT_EQ(a.ip[15], 1);
  EXPECT_NE(a, V4({127, 0, 0, 2}, 5000));
}

}  // namespace
}  // namespace tavro::owner

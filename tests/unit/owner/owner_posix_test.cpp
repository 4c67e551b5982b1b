// The kernel's table on real loopback connections.
#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "owner/owner.hpp"

namespace tavro::owner {
namespace {

Endpoint FromSockaddr(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    std::array<std::uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &in.sin_addr, 4);
    return V4(bytes, ntohs(in.sin_port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
  Endpoint endpoint;
  std::memcpy(endpoint.ip.data(), &in6.sin6_addr, 16);
  endpoint.port = ntohs(in6.sin6_port);
  return endpoint;
}

// A listener on loopback of one family, closed with the fixture.
class OwnerPosixTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    family_ = GetParam();
    listener_ = ::socket(family_, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    address_ = {};
    if (family_ == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(address_);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length_ = sizeof(in);
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(address_);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
      length_ = sizeof(in6);
    }
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address_), length_) != 0) {
      ASSERT_EQ(family_, AF_INET6) << std::strerror(errno);
      GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_EQ(::listen(listener_, 4), 0);
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &length_), 0);
  }
  void TearDown() override {
    if (listener_ >= 0) {
      ::close(listener_);
    }
  }

  // The accepted connection as the server sees it; closes the socket.
  Connection Accept() {
    const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
    sockaddr_storage local{}, remote{};
    socklen_t localLength = sizeof(local), remoteLength = sizeof(remote);
    ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &localLength);
    ::getpeername(accepted, reinterpret_cast<sockaddr*>(&remote), &remoteLength);
    ::close(accepted);
    return {FromSockaddr(local), FromSockaddr(remote)};
  }

  int family_ = 0;
  int listener_ = -1;
  sockaddr_storage address_{};
  socklen_t length_ = sizeof(sockaddr_storage);
};

TEST_P(OwnerPosixTest, OurOwnConnectionIsOurs) {
  const int client = ::socket(family_, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address_), length_), 0);
  const Connection connection = Accept();
  auto table = SystemTable();
  ASSERT_TRUE(table.has_value()) << table.error().message;
  EXPECT_EQ(table->self, ::geteuid());
  auto rows = table->rows(connection);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].local, connection.remote);
  EXPECT_EQ((*rows)[0].owner, ::geteuid());
  const Decision decision = Decide(*table, connection);
  EXPECT_EQ(decision.verdict, Verdict::Serve) << decision.reason;

  // Once the client is gone, its socket is not in the table.
  ::close(client);
  Connection gone = connection;
  gone.remote.port = static_cast<std::uint16_t>(gone.remote.port ^ 1);
  EXPECT_EQ(Decide(*table, gone).verdict, Verdict::NotFound);
}

TEST_P(OwnerPosixTest, AnotherUsersConnectionIsTheirs) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to connect as another user";
  }
  constexpr uid_t kNobody = 65534;
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: the test's process has threads.
    char byte = 0;
    ::close(done[1]);
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(2);
    }
    const int client = ::socket(family_, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address_), length_) != 0) {
      ::_exit(3);
    }
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(done[0], &byte, 1);  // holds the connection until the parent has looked
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child could not connect";
  const Connection connection = Accept();
  auto table = SystemTable();
  ASSERT_TRUE(table.has_value()) << table.error().message;
  auto rows = table->rows(connection);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].owner, kNobody);
  const Decision decision = Decide(*table, connection);
  EXPECT_EQ(decision.verdict, Verdict::OtherUser) << decision.reason;
  ::close(done[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

INSTANTIATE_TEST_SUITE_P(Families, OwnerPosixTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return param.param == AF_INET ? "V4" : "V6";
                         });

}  // namespace
}  // namespace tavro::owner

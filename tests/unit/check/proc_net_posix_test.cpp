#include "check/proc_net_posix.hpp"

#include <gtest/gtest.h>

namespace tavro::check {
namespace {

namespace asio = boost::asio;

ProcNetListener Listener(const char* address, std::uint32_t uid, std::uint64_t inode) {
  return {asio::ip::make_address(address), uid, inode};
}

// As an x86-64 kernel writes them: port 5000 is 1388, LISTEN is 0A.
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:1388 00000000:0000 0A 00000000:00000000 00:00000000 00000000   998        0 "
    "40311 1 0000000000000000 100 0 0 10 0\n"
    "   1: 00000000:1388 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "512 1 0000000000000000 100 0 0 10 0\n"
    // A connection to the port, and a listener on another port.
    "   2: 0100007F:1388 0100007F:D3A2 01 00000000:00000000 00:00000000 00000000   998        0 "
    "40400 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "777 1 0000000000000000 100 0 0 10 0\n"
    // A line cut short, and one with a bad address.
    "   4: 0100007F:1388 00000000:0000 0A 00000000:00000000\n"
    "   5: 0100007G:1388 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1 1 0000000000000000 100 0 0 10 0\n"
    // 192.168.1.20, no final line break.
    "   6: 1401A8C0:1388 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "99 1 0000000000000000 100 0 0 10 0";

constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:1388 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000   998        0 40312 1 0000000000000000 100 0 0 10 "
    "0\n"
    "   1: 00000000000000000000000000000000:1388 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 600 1 0000000000000000 100 0 0 10 0\n"
    // ::ffff:127.0.0.1
    "   2: 0000000000000000FFFF00000100007F:1388 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     5        0 601 1 0000000000000000 100 0 0 10 0\n"
    "   3: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 602 1 0000000000000000 100 0 0 10 0\n";

TEST(ProcNetTcpTest, ListsTheListenersOnAPort) {
  const std::vector<ProcNetListener> v4 = {Listener("127.0.0.1", 998, 40311),
                                           Listener("0.0.0.0", 0, 512),
                                           Listener("192.168.1.20", 1000, 99)};
  EXPECT_EQ(ParseProcNetTcp(kTcp, 5000), v4);
  EXPECT_EQ(ParseProcNetTcp(kTcp, 8080),
            std::vector<ProcNetListener>{Listener("127.0.0.1", 0, 777)});

  const std::vector<ProcNetListener> v6 = {Listener("::1", 998, 40312), Listener("::", 0, 600),
                                           Listener("::ffff:127.0.0.1", 5, 601)};
  EXPECT_EQ(ParseProcNetTcp(kTcp6, 5000), v6);

  EXPECT_TRUE(ParseProcNetTcp(kTcp, 5001).empty());
  EXPECT_TRUE(ParseProcNetTcp("", 5000).empty());
}

TEST(ProcNetTcpTest, MakesACutProcessNameWhole) {
  struct Row {
    std::string_view comm;
    std::string_view exe;
    std::string name;
  };
  const Row rows[] = {
      {"card_reader_con\n", "/usr/bin/card_reader_console", "card_reader_console"},
      {"card_reader_ser\n", "/opt/x/card_reader_service (deleted)", "card_reader_service"},
      {"scanner_console\n", "/usr/bin/scanner_console", "scanner_console"},
      // Not cut: the name it gave itself stands (python3 runs /usr/bin/python3.11).
      {"python3\n", "/usr/bin/python3.11", "python3"},
      // Cut, but another program's file: renamed, so its own name stands.
      {"card_reader_con\n", "/usr/bin/wine64-preloader", "card_reader_con"},
      {"card_reader_con\n", "", "card_reader_con"},
      // comm unreadable.
      {"", "/usr/bin/nginx", "nginx"},
      {"", "", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ProcessName(row.comm, row.exe), row.name) << row.comm << " " << row.exe;
  }
}

}  // namespace
}  // namespace tavro::check

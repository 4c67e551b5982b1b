#pragma once

// Linux only: included by *_posix.cpp files and their tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tavro::check {

// A listening socket as /proc/net/tcp and /proc/net/tcp6 list it.
struct ProcNetListener {
  boost::asio::ip::address address;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;

  bool operator==(const ProcNetListener&) const = default;
};

// The sockets in LISTEN state on `port` in the text of /proc/net/tcp or
// /proc/net/tcp6 (its heading and any line it cannot read are passed over).
std::vector<ProcNetListener> ParseProcNetTcp(std::string_view text, std::uint16_t port);

// The program's name of a process: its /proc/<pid>/comm, which the kernel
// cuts to 15 bytes, made whole from the file name of its /proc/<pid>/exe
// link when it was cut and that begins with it ("card_reader_con" of
// "/usr/bin/card_reader_console"). `exe` may be empty (not readable), and
// `comm` too (then the file name stands).
std::string ProcessName(std::string_view comm, std::string_view exe);

}  // namespace tavro::check

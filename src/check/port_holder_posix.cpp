#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

#include "check/port_check.hpp"
#include "check/proc_net_posix.hpp"
#include "os/error.hpp"

namespace tavro::check {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kListen = "0A";  // TCP_LISTEN in the "st" column
constexpr std::size_t kCommLength = 15;     // TASK_COMM_LEN less its end

template <typename Number>
bool hexNumber(std::string_view text, Number& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return ec == std::errc{} && end == text.data() + text.size();
}

template <typename Number>
bool decimalNumber(std::string_view text, Number& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size();
}

// The kernel writes each 32-bit word of an address as a number in the
// machine's own byte order: its bytes in memory are the address's.
bool address(std::string_view hex, asio::ip::address& out) {
  if (hex.size() != 8 && hex.size() != 32) {
    return false;
  }
  std::array<unsigned char, 16> bytes{};
  for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
    std::uint32_t value = 0;
    if (!hexNumber(hex.substr(word * 8, 8), value)) {
      return false;
    }
    std::memcpy(bytes.data() + word * 4, &value, sizeof value);
  }
  if (hex.size() == 8) {
    out = asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  } else {
    out = asio::ip::address_v6(bytes);
  }
  return true;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) {
      return out;
    }
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    out.push_back(line.substr(at, end - at));
    at = end;
  }
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string userName(std::uint32_t uid) {
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  }
  return "uid " + std::to_string(uid);
}

// Calls `each` for every entry of the folder `path` until it returns true;
// a folder that cannot be read, or that goes while it is read (a process
// that ends), has no more entries.
template <typename Each>
bool anyEntry(const std::filesystem::path& path, Each each) {
  std::error_code ec;
  for (std::filesystem::directory_iterator entry(path, ec), end; !ec && entry != end;
       entry.increment(ec)) {
    if (each(entry->path())) {
      return true;
    }
  }
  return false;
}

// The process with a descriptor of the socket `inode`; nothing when none
// that this user may look into has one.
std::optional<std::uint32_t> socketOwner(std::uint64_t inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::optional<std::uint32_t> owner;
  anyEntry("/proc", [&](const std::filesystem::path& process) {
    std::uint32_t pid = 0;
    if (!decimalNumber(process.filename().native(), pid)) {
      return false;
    }
    // Another user's descriptors are closed to all but root: passed over.
    const bool found = anyEntry(process / "fd", [&](const std::filesystem::path& fd) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(fd, ec);
      return !ec && target.native() == wanted;
    });
    if (found) {
      owner = pid;
    }
    return found;
  });
  return owner;
}

}  // namespace

std::vector<ProcNetListener> ParseProcNetTcp(std::string_view text, std::uint16_t port) {
  std::vector<ProcNetListener> found;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    const auto columns = fields(line);
    if (columns.size() < 10 || columns[3] != kListen) {
      continue;
    }
    const std::string_view local = columns[1];
    const std::size_t colon = local.find(':');
    std::uint16_t localPort = 0;
    ProcNetListener listener;
    if (colon == std::string_view::npos || !hexNumber(local.substr(colon + 1), localPort) ||
        localPort != port || !address(local.substr(0, colon), listener.address) ||
        !decimalNumber(columns[7], listener.uid) || !decimalNumber(columns[9], listener.inode)) {
      continue;
    }
    found.push_back(listener);
  }
  return found;
}

std::string ProcessName(std::string_view comm, std::string_view exe) {
  while (!comm.empty() && comm.back() == '\n') {
    comm.remove_suffix(1);
  }
  // A program file replaced while it runs is " (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) {
    exe.remove_suffix(kDeleted.size());
  }
  const std::string_view file = exe.substr(exe.rfind('/') + 1);
  if (comm.empty() ||
      (comm.size() == kCommLength && file.size() > comm.size() && file.starts_with(comm))) {
    return std::string(file);
  }
  return std::string(comm);
}

model::Result<std::optional<PortHolder>> FindPortHolder(const asio::ip::tcp::endpoint& endpoint) {
  std::vector<ProcNetListener> listeners;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    errno = 0;
    std::ifstream file(table);
    if (!file.is_open()) {
      if (std::string_view(table).ends_with('6')) {
        continue;  // no IPv6 on this machine
      }
      return std::unexpected(os::ErrnoError(std::string("open ") + table, ENOENT));
    }
    std::stringstream text;
    text << file.rdbuf();
    for (const ProcNetListener& listener : ParseProcNetTcp(text.str(), endpoint.port())) {
      listeners.push_back(listener);
    }
  }
  std::vector<asio::ip::address> addresses;
  for (const ProcNetListener& listener : listeners) {
    addresses.push_back(listener.address);
  }
  const auto chosen = CollidingListener(addresses, endpoint.address());
  if (!chosen) {
    return std::nullopt;
  }
  const ProcNetListener& listener = listeners[*chosen];
  PortHolder holder;
  holder.pid = socketOwner(listener.inode);
  if (!holder.pid) {
    holder.user = userName(listener.uid);
    return holder;
  }
  const std::filesystem::path process = "/proc/" + std::to_string(*holder.pid);
  std::error_code ec;
  const std::string exe = std::filesystem::read_symlink(process / "exe", ec).native();
  holder.name = ProcessName(readText(process / "comm"), exe);
  return holder;
}

}  // namespace tavro::check

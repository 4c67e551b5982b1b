#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "check/scanner/advice.hpp"
#include "check/scanner/scanner_check.hpp"
#include "log/quote.hpp"
#include "os/error.hpp"
#include "os/fd_posix.hpp"

namespace tavro::check::scanner {
namespace {

namespace fs = std::filesystem;

std::string userName(uid_t uid) {
  if (const passwd* entry = ::getpwuid(uid); entry != nullptr) {
    return entry->pw_name;
  }
  return std::to_string(uid);
}

std::string groupName(gid_t gid) {
  if (const group* entry = ::getgrgid(gid); entry != nullptr) {
    return entry->gr_name;
  }
  return std::to_string(gid);
}

// As ls writes a device's type and rights: "crw-rw----".
std::string modeText(mode_t mode) {
  std::string text = S_ISCHR(mode) ? "c" : S_ISBLK(mode) ? "b" : S_ISLNK(mode) ? "l" : "-";
  const char letters[] = "rwx";
  for (int shift = 6; shift >= 0; shift -= 3) {
    for (int bit = 0; bit < 3; ++bit) {
      text += (mode >> (shift + 2 - bit)) & 1 ? letters[bit] : '-';
    }
  }
  return text;
}

bool processCarries(gid_t gid) {
  if (::getegid() == gid) {
    return true;
  }
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  return count > 0 && std::find(groups.begin(), groups.begin() + count, gid) != groups.end();
}

bool databaseLists(uid_t uid, gid_t gid) {
  const passwd* entry = ::getpwuid(uid);
  if (entry == nullptr) {
    return false;
  }
  const std::string name = entry->pw_name;
  const gid_t primary = entry->pw_gid;
  int count = 64;
  std::vector<gid_t> groups;
  for (int attempt = 0; attempt < 2; ++attempt) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(name.c_str(), primary, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return std::ranges::find(groups, gid) != groups.end();
    }
  }
  return false;
}

// What a folder holds; nothing when it cannot be read. Entries come and go
// (processes, devices) while it is read: an error ends the listing quietly.
std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> paths;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error); !error && entry != fs::directory_iterator();
       entry.increment(error)) {
    paths.push_back(entry->path());
  }
  return paths;
}

// A process's name as ps shows it.
std::string processName(const fs::path& process) {
  std::ifstream file(process / "comm");
  std::string name;
  std::getline(file, name);
  return name.empty() ? "a process" : name;
}

// The processes holding a lock on the file (device number, inode): the
// lock the program takes. /proc/locks lists every process's, to every user.
std::vector<int> lockHolders(dev_t device, ino_t inode) {
  std::vector<int> pids;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5 0 EOF"; "->" marks a waiter.
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    fields >> number >> kind;
    if (kind == "->") {
      continue;
    }
    fields >> mode >> access >> pid >> file;
    unsigned major = 0, minor = 0;
    unsigned long long node = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &node) != 3) {
      continue;
    }
    int id = 0;
    if (::makedev(major, minor) == device && node == inode &&
        std::from_chars(pid.data(), pid.data() + pid.size(), id).ec == std::errc()) {
      pids.push_back(id);
    }
  }
  return pids;
}

Probe probePort(const std::string& name) {
  // As the program opens it, without taking it.
  os::UniqueFd port(::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!port) {
    const int code = errno;
    const PortState state = code == ENOENT                    ? PortState::Missing
                            : code == EACCES || code == EPERM ? PortState::Denied
                            : code == EBUSY                   ? PortState::Held
                                                              : PortState::Failed;
    return {state, os::CallError("open " + name, code).message};
  }
  // Root opens a port another holds for itself (TIOCEXCL) all the same; the
  // mark tells, and so does the lock the program takes.
  int exclusive = 0;
  if (::ioctl(port.get(), TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    return {PortState::Held, "TIOCEXCL is set"};
  }
  if (::flock(port.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return {PortState::Held, "another holds its lock"};
    }
    return {PortState::Failed, os::LastError("flock " + name).message};
  }
  return {};  // the lock goes with the descriptor
}

std::vector<Holder> findHolders(const std::string& name) {
  struct stat device {};
  if (::stat(name.c_str(), &device) != 0) {
    return {};
  }
  const std::vector<int> locking = lockHolders(device.st_dev, device.st_ino);
  std::vector<Holder> holders;
  const int self = ::getpid();
  for (const fs::path& process : entries("/proc")) {
    const std::string id = process.filename().string();
    int pid = 0;
    if (std::from_chars(id.data(), id.data() + id.size(), pid).ec != std::errc() || pid == self) {
      continue;
    }
    const bool locks = std::ranges::find(locking, pid) != locking.end();
    bool open = locks;
    // Only this user's processes show their descriptors (all, to root).
    for (const fs::path& fd : open ? std::vector<fs::path>() : entries(process / "fd")) {
      struct stat target {};
      open = ::stat(fd.c_str(), &target) == 0 &&
             (S_ISCHR(device.st_mode)
                  ? S_ISCHR(target.st_mode) && target.st_rdev == device.st_rdev
                  : target.st_dev == device.st_dev && target.st_ino == device.st_ino);
      if (open) {
        break;
      }
    }
    if (open) {
      holders.push_back({pid, processName(process), locks});
    }
  }
  std::ranges::sort(holders, {}, &Holder::pid);
  return holders;
}

std::optional<Access> findAccess(const std::string& name) {
  struct stat device {};
  if (::stat(name.c_str(), &device) != 0) {
    return std::nullopt;
  }
  return Access{.owner = userName(device.st_uid),
                .group = groupName(device.st_gid),
                .mode = modeText(device.st_mode),
                .groupMayUse = (device.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP),
                .inGroup = processCarries(device.st_gid),
                .listed = databaseLists(::geteuid(), device.st_gid)};
}

std::vector<std::string> listPorts() {
  std::vector<std::string> ports;
  // The links that keep a scanner's name whatever order it was plugged in.
  std::vector<std::string> links;
  for (const fs::path& link : entries("/dev/serial/by-id")) {
    std::error_code broken;
    const fs::path target = fs::canonical(link, broken);
    links.push_back(link.string() + (broken ? "" : " (" + target.string() + ")"));
  }
  std::ranges::sort(links);
  std::vector<std::string> devices;
  for (const fs::path& entry : entries("/dev")) {
    const std::string file = entry.filename().string();
    if (file.starts_with("ttyACM") || file.starts_with("ttyUSB")) {
      devices.push_back(entry.string());
    }
  }
  std::ranges::sort(devices);
  ports.insert(ports.end(), links.begin(), links.end());
  ports.insert(ports.end(), devices.begin(), devices.end());
  return ports;
}

// The systemd unit of a program's device: tavro-scanner.service for
// scanner_console and scanner_service alike.
std::string unitName(const Program& program) {
  return program.cardReader && program.scanner ? "tavro-mix.service"
         : program.scanner                     ? "tavro-scanner.service"
                                               : "tavro-card-reader.service";
}

}  // namespace

Ports RealPorts() {
  return {
      .find = [](const std::string& name) -> std::optional<std::string> {
        std::error_code error;
        const fs::path path(name);
        if (!fs::exists(path, error)) {
          return std::nullopt;
        }
        if (!fs::is_symlink(path, error)) {
          return name;
        }
        const fs::path target = fs::canonical(path, error);
        return error ? name : target.string();
      },
      .list = listPorts,
      .probe = probePort,
      .holders = findHolders,
      .access = findAccess,
      .user = [] { return userName(::geteuid()); },
      .service = RealServiceFront(),
  };
}

std::string ExamplePort() {
  return "/dev/ttyACM0";
}

std::string MissingFix() {
  return "Plug the scanner in (in its USB serial mode) and set \"serial_port\" in the \"device\" "
         "section to its port, best its /dev/serial/by-id/ link, whose name stays the same.";
}

std::string UnnamedHolder() {
  return "no process of this user has it open: run the check as root to name the one that does";
}

std::string HeldFix(const Program& program) {
  return "Close the program that holds it (a terminal program, the scanner's own tool, another "
         "copy of this one); if it is the service, stop it to check the port: `sudo systemctl "
         "stop " +
         unitName(program) + "`.";
}

std::string DeniedDetail(const Access& access, const std::string& user) {
  std::string text = "the device is " + access.mode + " " + access.owner + ":" + access.group;
  if (access.inGroup) {
    text += ", and user " + log::Quote(user) + " is in group " + log::Quote(access.group);
  } else if (access.listed) {
    text += "; user " + log::Quote(user) + " was added to group " + log::Quote(access.group) +
            ", but this session began before and does not carry it";
  } else {
    text += ", and user " + log::Quote(user) + " is not in group " + log::Quote(access.group);
  }
  if (!access.groupMayUse) {
    text += "; the group may not read and write it";
  }
  return text;
}

std::string DeniedFix(const Access& access, const std::string& user, const Program& program) {
  std::string fix;
  if (access.listed && !access.inGroup) {
    fix = "Log out and in again, so that the session carries group " + access.group +
          " (the service carries it once restarted)";
  } else if (!access.inGroup) {
    fix = "Add the user to the group: `sudo usermod -aG " + access.group + " " + user +
          "`, then log in again; for the packaged service, give it the group in its unit: "
          "`sudo systemctl edit " +
          unitName(program) + "`, [Service] SupplementaryGroups=" + access.group;
  }
  if (!access.groupMayUse) {
    fix += std::string(fix.empty() ? "Give" : "; and give") + " group " + access.group +
           " read and write on the device with a udev rule: GROUP=\"" + access.group +
           "\", MODE=\"0660\"";
  }
  return fix.empty() ? "Run the check as the user the program runs as." : fix + ".";
}

}  // namespace tavro::check::scanner

// A barcode scanner on a pseudo-terminal, for tests and demonstrations.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <stop_token>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "encoder.hpp"

namespace {

using namespace tavro::tools;

constexpr const char* kUsage = R"(Usage: scanner_sim [--link PATH]

Opens a pseudo-terminal that behaves like a barcode scanner on a serial port
and prints its path: put that path (or the link) into "serial_port" of the
"device" section of conf.json. Then type commands, one per line; each is
answered with "ok" or "error: ..." on standard output.

  oms10 NUMBER NAME GENDER BIRTH EXPIRY   scan an OMS10 policy
  oms20 NUMBER NAME GENDER BIRTH EXPIRY   scan an OMS20 policy
      NUMBER  decimal digits, e.g. 1234567890123456
      NAME    SURNAME|NAME|PATRONYMIC in capitals, e.g. ИВАНОВ|ИВАН|ИВАНОВИЧ
      GENDER  1 male, 2 female, 0 unknown
      BIRTH   YYYY-MM-DD
      EXPIRY  YYYY-MM-DD, or "never"
  enp NUMBER                  scan an ENP barcode (16 characters)
  raw HEX                     send bytes, e.g. "raw 01 02 ff" or "raw 0102ff"
  split HEX MS HEX            send one burst in two parts with a pause of MS ms
  drip HEX MS                 send HEX every MS ms without end, as a scanner left
                              sending (or another device on the port) does
  stop                        end the drip
  unplug                      close the terminal, as if the scanner were pulled
                              out (the link is removed, as udev removes it)
  replug                      open a new terminal (and point the link at it)
  path                        print the terminal's path
  sleep MS                    wait
  quit                        end (also at the end of the input)

Options:
  --link PATH   keep a symbolic link at PATH to the current terminal, so the
                service's "serial_port" survives unplugging and replugging
  --help        this text
)";

class Terminal {
 public:
  explicit Terminal(std::string link) : link_(std::move(link)) {}
  ~Terminal() { Unplug(); }

  bool Plug(std::string& error) {
    std::lock_guard lock(mutex_);
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      error = std::strerror(errno);
      return false;
    }
    path_ = ::ptsname(master_);
    // Hold the far end open in raw mode, so that what is written before the
    // service opens it is neither echoed nor taken as lines.
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
    termios tio{};
    if (slave_ < 0 || ::tcgetattr(slave_, &tio) != 0) {
      error = std::strerror(errno);
      return false;
    }
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
    if (!link_.empty()) {
      const std::string temporary = link_ + ".new";
      std::error_code ec;
      std::filesystem::remove(temporary, ec);
      std::filesystem::create_symlink(path_, temporary, ec);
      if (!ec) {
        std::filesystem::rename(temporary, link_, ec);
      }
      if (ec) {
        error = "link " + link_ + ": " + ec.message();
        return false;
      }
    }
    return true;
  }

  void Unplug() {
    std::lock_guard lock(mutex_);
    if (!link_.empty()) {
      std::error_code ec;
      std::filesystem::remove(link_, ec);
    }
    for (int* fd : {&slave_, &master_}) {
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
    }
    path_.clear();
  }

  // Writes `bytes` when the line takes them now: a drip nobody reads must
  // not block.
  void TryWrite(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    pollfd writable{master_, POLLOUT, 0};
    if (master_ >= 0 && ::poll(&writable, 1, 0) == 1 && (writable.revents & POLLOUT) != 0) {
      (void)::write(master_, bytes.data(), bytes.size());
    }
  }

  bool Write(const std::vector<std::uint8_t>& bytes, std::string& error) {
    std::lock_guard lock(mutex_);
    if (master_ < 0) {
      error = "unplugged";
      return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        error = std::strerror(errno);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  const std::string& Path() const { return path_; }

 private:
  std::string link_;
  std::string path_;
  std::mutex mutex_;  // a drip writes from a thread of its own
  int master_ = -1;
  int slave_ = -1;
};

// The same bytes again and again until stopped.
class Drip {
 public:
  void Start(Terminal& terminal, std::vector<std::uint8_t> bytes, std::chrono::milliseconds pause) {
    thread_ = std::jthread([&terminal, bytes = std::move(bytes), pause](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock lock(mutex);
      while (!stop.stop_requested()) {
        terminal.TryWrite(bytes);
        never.wait_for(lock, stop, pause, [] { return false; });
      }
    });
  }
  void Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

 private:
  std::jthread thread_;
};

bool ParseHex(const std::string& text, std::vector<std::uint8_t>& out) {
  std::string digits;
  for (const char c : text) {
    if (c != ' ') {
      digits.push_back(c);
    }
  }
  if (digits.empty() || digits.size() % 2 != 0) {
    return false;
  }
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(digits.substr(i, 2).c_str(), "%2x", &value) != 1 ||
        !std::isxdigit(static_cast<unsigned char>(digits[i])) ||
        !std::isxdigit(static_cast<unsigned char>(digits[i + 1]))) {
      return false;
    }
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return true;
}

// Runs one command; false ends the simulator.
bool Run(Terminal& terminal, Drip& drip, const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  std::string error;
  bool ok = true;
  if (command.empty()) {
    return true;
  } else if (command == "quit") {
    return false;
  } else if (command == "oms10" || command == "oms20") {
    BarcodeFields fields;
    std::string gender;
    std::string birth;
    std::string expiry;
    in >> fields.number >> fields.fullName >> gender >> birth >> expiry;
    const auto birthDate = ParseDate(birth);
    const auto expiryDate = ParseDate(expiry);
    if (expiry.empty() || !birthDate || (!expiryDate && expiry != "never") ||
        (gender != "0" && gender != "1" && gender != "2")) {
      ok = false;
      error = "usage: " + command + " NUMBER NAME GENDER YYYY-MM-DD YYYY-MM-DD|never";
    } else {
      fields.gender = static_cast<std::uint8_t>(gender[0] - '0');
      fields.birth = *birthDate;
      fields.expiry = expiryDate;
      auto bytes = command == "oms10" ? EncodeOms10(fields) : EncodeOms20(fields);
      ok = bytes ? terminal.Write(*bytes, error) : (error = bytes.error().message, false);
    }
  } else if (command == "enp") {
    std::string number;
    in >> number;
    auto bytes = EncodeEnp(number);
    ok = bytes ? terminal.Write(*bytes, error) : (error = bytes.error().message, false);
  } else if (command == "raw") {
    std::string rest;
    std::getline(in, rest);
    std::vector<std::uint8_t> bytes;
    ok = ParseHex(rest, bytes) ? terminal.Write(bytes, error) : (error = "bad hex", false);
  } else if (command == "split") {
    std::string first;
    std::string second;
    int pause = 0;
    in >> first >> pause >> second;
    std::vector<std::uint8_t> a;
    std::vector<std::uint8_t> b;
    if (!ParseHex(first, a) || !ParseHex(second, b) || pause < 0) {
      ok = false;
      error = "usage: split HEX MS HEX";
    } else {
      ok = terminal.Write(a, error);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      ok = ok && terminal.Write(b, error);
    }
  } else if (command == "drip") {
    std::string hex;
    int pause = 0;
    in >> hex >> pause;
    std::vector<std::uint8_t> bytes;
    if (!ParseHex(hex, bytes) || pause <= 0) {
      ok = false;
      error = "usage: drip HEX MS";
    } else {
      drip.Stop();
      drip.Start(terminal, std::move(bytes), std::chrono::milliseconds(pause));
    }
  } else if (command == "stop") {
    drip.Stop();
  } else if (command == "unplug") {
    terminal.Unplug();
  } else if (command == "replug") {
    terminal.Unplug();
    ok = terminal.Plug(error);
    if (ok) {
      std::cout << "serial_port: " << terminal.Path() << "\n";
    }
  } else if (command == "path") {
    std::cout << "serial_port: " << terminal.Path() << "\n";
  } else if (command == "sleep") {
    int ms = 0;
    in >> ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  } else {
    ok = false;
    error = "unknown command " + command + " (see --help)";
  }
  std::cout << (ok ? "ok" : "error: " + error) << std::endl;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string link;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--link" && i + 1 < argc) {
      link = argv[++i];
    } else {
      std::cerr << "scanner_sim: unknown argument " << arg << "\n" << kUsage;
      return 2;
    }
  }
  Terminal terminal(link);
  std::string error;
  if (!terminal.Plug(error)) {
    std::cerr << "scanner_sim: " << error << "\n";
    return 1;
  }
  std::cout << "serial_port: " << terminal.Path() << (link.empty() ? "" : " (link " + link + ")")
            << std::endl;
  Drip drip;
  std::string line;
  while (std::getline(std::cin, line) && Run(terminal, drip, line)) {
  }
  drip.Stop();  // before the terminal goes
  return 0;
}

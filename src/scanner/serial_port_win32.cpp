#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "os/error.hpp"
#include "os/handle_win32.hpp"
#include "scanner/serial_port.hpp"
#include "text/windows.hpp"

namespace tavro::scanner {
namespace {

constexpr DWORD kReadTimeoutMs = 500;
constexpr DWORD kQueueSize = 64;

class Win32SerialPort final : public SerialPort {
 public:
  Win32SerialPort(std::string path, os::UniqueHandle port)
      : path_(std::move(path)), port_(std::move(port)) {}

  tavro::model::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::lock_guard lock(io_);
    if (closed_) {
      return tavro::model::Fail("serial port is closed");
    }
    DWORD read = 0;
    const bool done =
        ReadFile(port_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr);
    if (closed_) {
      // Closed while this read ran: the handle goes now.
      std::lock_guard handle(handle_);
      port_.reset();
      return tavro::model::Fail("serial port is closed");
    }
    if (!done) {
      return std::unexpected(os::LastError("read " + path_));
    }
    return static_cast<std::size_t>(read);  // 0: nothing within the timeout
  }

  // Never waits for a read in progress (Wine does not cancel a synchronous
  // one, which then runs out its 500 ms): a service that stops would stop
  // that much later. The read closes the handle when it returns.
  void Close() override {
    closed_ = true;
    {
      std::lock_guard handle(handle_);
      CancelIoEx(port_.get(), nullptr);  // a ReadFile in progress returns now, where it can
    }
    std::unique_lock reading(io_, std::try_to_lock);
    if (reading.owns_lock()) {
      std::lock_guard handle(handle_);
      port_.reset();
    }
  }

 private:
  std::mutex io_;      // one read at a time; held for the whole read
  std::mutex handle_;  // guards port_ against a close from another thread; taken after io_
  std::atomic<bool> closed_{false};
  const std::string path_;
  os::UniqueHandle port_;
};

}  // namespace

tavro::model::Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& name) {
  const std::string path = name.starts_with('\\') ? name : "\\\\.\\" + name;
  const auto fail = [&](std::string_view call) {
    return std::unexpected(os::LastError(std::string(call) + " " + path));
  };
  // No sharing: no other program may hold the port; only an existing device.
  os::UniqueHandle port(CreateFileW(text::ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!port) {
    return fail("open");
  }
  if (!SetupComm(port.get(), kQueueSize, kQueueSize)) {
    return fail("SetupComm");
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port.get(), &dcb)) {
    return fail("GetCommState");
  }
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fAbortOnError = FALSE;
  if (!SetCommState(port.get(), &dcb)) {
    return fail("SetCommState");
  }
  // MAXDWORD interval and multiplier with a total constant: return at once
  // with what has arrived, else with the first byte, else after 500 ms with 0.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
  timeouts.ReadTotalTimeoutConstant = kReadTimeoutMs;
  if (!SetCommTimeouts(port.get(), &timeouts)) {
    return fail("SetCommTimeouts");
  }
  PurgeComm(port.get(), PURGE_RXCLEAR);
  return std::make_unique<Win32SerialPort>(path, std::move(port));
}

}  // namespace tavro::scanner

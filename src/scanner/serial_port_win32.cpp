#include <windows.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "scanner/serial_port.hpp"
#include "text/windows.hpp"

namespace tavro::scanner {
namespace {

constexpr DWORD kReadTimeoutMs = 500;
constexpr DWORD kQueueSize = 64;

// A handle that closes with its owner.
class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }
  HANDLE get() const { return handle_; }
  HANDLE Release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  void Reset() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
      handle_ = INVALID_HANDLE_VALUE;
    }
  }

 private:
  HANDLE handle_;
};

std::string LastError() {
  return text::SystemErrorMessage(GetLastError());
}

class Win32SerialPort final : public SerialPort {
 public:
  explicit Win32SerialPort(HANDLE handle) : port_(handle) {}

  tavro::model::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::lock_guard lock(io_);
    if (closed_) {
      return tavro::model::Fail("serial port is closed");
    }
    DWORD read = 0;
    if (!ReadFile(port_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
      return tavro::model::Fail(closed_ ? std::string("serial port is closed") : LastError());
    }
    return static_cast<std::size_t>(read);  // 0: nothing within the timeout
  }

  void Close() override {
    closed_ = true;
    CancelIoEx(port_.get(), nullptr);  // a ReadFile in progress returns now
    std::lock_guard lock(io_);
    port_.Reset();
  }

 private:
  std::mutex io_;
  std::atomic<bool> closed_{false};
  Handle port_;
};

}  // namespace

tavro::model::Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& name) {
  const std::string path = name.starts_with('\\') ? name : "\\\\.\\" + name;
  const auto fail = [&](const std::string& reason) {
    return tavro::model::Fail("open " + path + ": " + reason);
  };
  // No sharing: no other program may hold the port; only an existing device.
  Handle port(CreateFileW(text::ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (port.get() == INVALID_HANDLE_VALUE) {
    return fail(LastError());
  }
  if (!SetupComm(port.get(), kQueueSize, kQueueSize)) {
    return fail(LastError());
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port.get(), &dcb)) {
    return fail(LastError());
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
    return fail(LastError());
  }
  // MAXDWORD interval and multiplier with a total constant: return at once
  // with what has arrived, else with the first byte, else after 500 ms with 0.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
  timeouts.ReadTotalTimeoutConstant = kReadTimeoutMs;
  if (!SetCommTimeouts(port.get(), &timeouts)) {
    return fail(LastError());
  }
  PurgeComm(port.get(), PURGE_RXCLEAR);
  return std::make_unique<Win32SerialPort>(port.Release());
}

}  // namespace tavro::scanner

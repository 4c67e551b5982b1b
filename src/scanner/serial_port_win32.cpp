#include <windows.h>

#include <string>
#include <utility>

#include "os/error.hpp"
#include "os/handle_win32.hpp"
#include "os/shared_resource.hpp"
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

  model::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    // The read's own share keeps the handle open until the read is done
    // with it, however the port is closed meanwhile.
    const auto port = port_.Borrow();
    if (!port) {
      return model::Fail("serial port is closed");
    }
    DWORD read = 0;
    const bool done =
        ReadFile(port->get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr);
    const int error = done ? 0 : os::LastErrorCode();
    if (port_.Closed()) {
      // Closed while this read ran (a cancelled read fails): what it read
      // goes with the port.
      return model::Fail("serial port is closed");
    }
    if (!done) {
      return std::unexpected(os::CallError("read " + path_, error));
    }
    return static_cast<std::size_t>(read);  // 0: nothing within the timeout
  }

  // Never waits for a read in progress (Wine does not cancel a synchronous
  // one, which then runs out its 500 ms): a service that stops would stop
  // that much later. The handle closes here, or when that read lets go.
  void Close() override {
    if (const auto port = port_.Close()) {
      CancelIoEx(port->get(), nullptr);  // a ReadFile in progress returns now, where it can
    }
  }

 private:
  const std::string path_;
  os::SharedResource<os::HandleTraits> port_;
};

}  // namespace

model::Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& name) {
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
  dcb.BaudRate = BAUD;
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

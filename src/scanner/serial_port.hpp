#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "model/error.hpp"

namespace tavro::scanner {

// The scanners' line speed, which both backends set.
inline constexpr int BAUD = 115200;

// The scanner's serial port: BAUD baud 8N1, raw, no flow control, DTR
// raised and RTS lowered, held for our use alone. Nothing is ever written.
class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Returns at once with the bytes that have arrived (at most buffer.size()),
  // or waits up to 500 ms for the first one and then returns 0. A device that
  // went away is an error, never a silent line.
  virtual model::Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;

  // Closes the port; a Read waiting on another thread returns an error.
  virtual void Close() = 0;
};

using SerialOpener =
    std::function<model::Result<std::unique_ptr<SerialPort>>(const std::string& name)>;

// Opens a port by name: on POSIX the device path as given; on Windows COM3
// and the like, with "\\.\" put in front of a name without a backslash.
model::Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& name);

}  // namespace tavro::scanner

#include <windows.h>

#include <algorithm>

#include "check/scanner/advice.hpp"
#include "check/scanner/scanner_check.hpp"
#include "log/quote.hpp"
#include "os/error.hpp"
#include "os/handle_win32.hpp"
#include "os/unique.hpp"
#include "text/windows.hpp"

namespace tavro::check::scanner {
namespace {

using os::UniqueKey;

// The serial ports the system knows now: the values of
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, which its drivers keep ("COM3").
std::vector<std::string> serialPorts() {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &opened) !=
      ERROR_SUCCESS) {
    return {};  // no serial port has ever been there
  }
  const UniqueKey key(opened);
  std::vector<std::string> ports;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD nameLength = static_cast<DWORD>(std::size(name));
    wchar_t data[256] = {};
    DWORD dataSize = sizeof data - sizeof(wchar_t);  // room for a NUL it may lack
    DWORD type = 0;
    const LONG status = RegEnumValueW(key.get(), index, name, &nameLength, nullptr, &type,
                                      reinterpret_cast<BYTE*>(data), &dataSize);
    if (status == ERROR_NO_MORE_ITEMS) {
      break;
    }
    if (status != ERROR_SUCCESS || type != REG_SZ) {
      continue;
    }
    const std::wstring_view value(data, dataSize / sizeof(wchar_t));
    ports.push_back(text::FromWide(value.substr(0, value.find(L'\0'))));
  }
  std::ranges::sort(ports);
  return ports;
}

// The COM ports among the system's device names (QueryDosDevice): a port
// whose driver keeps no SERIALCOMM value (some USB serial drivers, or Wine's
// ports) is there too.
std::vector<std::string> dosDevicePorts() {
  std::vector<wchar_t> names(1 << 16);
  DWORD length = 0;
  while ((length = QueryDosDeviceW(nullptr, names.data(), static_cast<DWORD>(names.size()))) == 0) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() >= (1u << 22)) {
      return {};
    }
    names.resize(names.size() * 2);
  }
  std::vector<std::string> ports;
  for (std::size_t at = 0; at < length && names[at] != L'\0';) {
    const std::wstring_view name(&names[at]);
    if (name.size() > 3 && (name.starts_with(L"COM") || name.starts_with(L"com")) &&
        name.substr(3).find_first_not_of(L"0123456789") == std::wstring_view::npos) {
      ports.push_back(text::FromWide(name));
    }
    at += name.size() + 1;
  }
  return ports;
}

// "COM3" of "COM3" and "\\.\COM3", upper case.
std::string portName(const std::string& name) {
  std::string port = name.starts_with("\\\\.\\") ? name.substr(4) : name;
  std::ranges::transform(port, port.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  });
  return port;
}

// Every port the system knows, each once, in order.
std::vector<std::string> knownPorts() {
  std::vector<std::string> ports = serialPorts();
  for (const std::string& port : dosDevicePorts()) {
    if (std::ranges::none_of(
            ports, [&](const std::string& known) { return portName(known) == portName(port); })) {
      ports.push_back(portName(port));
    }
  }
  std::ranges::sort(ports);
  return ports;
}

Probe probePort(const std::string& name) {
  const std::string path = name.starts_with('\\') ? name : "\\\\.\\" + name;
  // As the program opens it: no sharing, so that a holder shows.
  os::UniqueHandle port(CreateFileW(text::ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (port) {
    return {};
  }
  const int code = os::LastErrorCode();
  const std::string error = os::CallError("open " + path, code).message;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return {PortState::Missing, error};
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      // A port is opened by one program at a time: a second open is refused.
      return {PortState::Held, error};
    default:
      return {PortState::Failed, error};
  }
}

std::string currentUser() {
  wchar_t name[257];
  DWORD length = static_cast<DWORD>(std::size(name));
  if (!GetUserNameW(name, &length) || length == 0) {
    return "this user";
  }
  return text::FromWide(std::wstring_view(name, length - 1));
}

}  // namespace

Ports RealPorts() {
  return {
      .find = [](const std::string& name) -> std::optional<std::string> {
        const std::string wanted = portName(name);
        for (const std::string& port : knownPorts()) {
          if (portName(port) == wanted) {
            return name;
          }
        }
        // Not listed, yet a port by that name may open (Wine's, linked in
        // its dosdevices): only "not found" means it is not there.
        if (probePort(name).state != PortState::Missing) {
          return name;
        }
        return std::nullopt;
      },
      .list = knownPorts,
      .probe = probePort,
      // Windows names no holder without going through every process's handles.
      .holders = [](const std::string&) { return std::vector<Holder>(); },
      .access = [](const std::string&) { return std::optional<Access>(); },
      .user = currentUser,
      .service = RealServiceFront(),
  };
}

std::string ExamplePort() {
  return "COM3";
}

std::string MissingFix() {
  return "Plug the scanner in (in its USB serial mode) and set \"serial_port\" in the \"device\" "
         "section to its COM port as Device Manager shows it under \"Ports (COM & LPT)\".";
}

std::string UnnamedHolder() {
  return "Windows does not tell which program holds a port without going through every "
         "process's handles (Sysinternals' Process Explorer can: Find Handle, \"Serial\")";
}

std::string HeldFix(const Program&) {
  return "Close the program that holds it (a terminal program, the scanner's own tool, another "
         "copy of this one); if it is the service, stop it in Services to check the port.";
}

std::string DeniedDetail(const Access& access, const std::string&) {
  return "the port belongs to " + access.owner;
}

std::string DeniedFix(const Access&, const std::string& user, const Program&) {
  return "Give user " + log::Quote(user) + " the right to open the port.";
}

}  // namespace tavro::check::scanner

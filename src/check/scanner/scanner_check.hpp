#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "check/check.hpp"
#include "check/service_front.hpp"
#include "os/steady_time.hpp"
#include "scanner/serial_port.hpp"

// Whether the scanner's port is set, there, free and opens as the program
// opens it; and, when asked, whether a scan arrives and decodes. A scan is
// reported by its barcode type and the members it fills, never its content.
namespace tavro::check::scanner {

// What a plain open of the port, before the program's own, finds.
enum class PortState {
  Free,     // it opens, and nobody holds it
  Missing,  // no such device
  Denied,   // this user may not open it
  Held,     // another program has it for itself
  Failed,   // another error
};

struct Probe {
  PortState state = PortState::Free;
  std::string error;  // the system's words, naming the call and the port; empty when free
};

// A process that has the port open.
struct Holder {
  int pid = 0;
  std::string name;    // the process's name, as the system gives it
  bool locks = false;  // it holds the lock the program takes on the port
};

// Who may open a device: its owner, group and mode, and where this user stands.
struct Access {
  std::string owner;
  std::string group;
  std::string mode;          // as ls shows it: "crw-rw----"
  bool groupMayUse = false;  // the group may read and write it
  bool inGroup = false;      // this process carries the group
  bool listed = false;       // the group database lists this user in it
};

// What the scanner check asks of the machine.
struct Ports {
  // Where the configured `name` leads when it is there: the device itself,
  // or a link's target; nothing when it is not there.
  std::function<std::optional<std::string>(const std::string& name)> find;
  // The serial ports present, to name when the configured one is not.
  std::function<std::vector<std::string>()> list;
  // Opens the port plainly and closes it again.
  std::function<Probe(const std::string& name)> probe;
  // The processes that have the port open, this one left out.
  std::function<std::vector<Holder>(const std::string& name)> holders;
  // Who may open the port; nothing where the system does not tell.
  std::function<std::optional<Access>(const std::string& name)> access;
  // This user's name.
  std::function<std::string()> user;
  // This product's service that serves the configuration's port: when it is
  // the one holding the port, it is asked instead.
  ServiceFront service;
};

// The machine as this process sees it.
Ports RealPorts();

struct Scanner {
  Ports ports;
  // The program's own opener: it sets the line and takes the port for itself.
  tavro::scanner::SerialOpener open;
  // The clock of the wait for a scan; its reads take the port's time.
  os::SteadyTime time;
  // Asks for a scan, on standard error: the report is standard output's.
  std::function<void(const std::string& text)> prompt;
};

// "scanner.port", "scanner.open", "scanner.scan". A port held by this
// program's own running service (the one serving this configuration's port)
// is fine: the service is asked whether it lists the scanner and, with
// -checkScan, for the scan.
Results CheckScanner(const Context& context, const Scanner& scanner);

}  // namespace tavro::check::scanner

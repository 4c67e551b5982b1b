#include "check/scanner/scanner_check.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "check/scanner/advice.hpp"
#include "log/quote.hpp"
#include "scanner/barcode/patient.hpp"
#include "scanner/decoder/decoder.hpp"
#include "scanner/scanner.hpp"

namespace tavro::check::scanner {
namespace {

using namespace std::chrono;
namespace device = tavro::scanner;

constexpr char kPort[] = "scanner.port";
constexpr char kOpen[] = "scanner.open";
constexpr char kScan[] = "scanner.scan";

std::string Present(const std::vector<std::string>& ports) {
  if (ports.empty()) {
    return "no serial port is present";
  }
  std::string text = "serial ports present: ";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    text += (i == 0 ? "" : ", ") + ports[i];
  }
  return text;
}

std::string Names(const std::vector<Holder>& holders) {
  std::string text;
  for (const Holder& holder : holders) {
    text += (text.empty() ? "" : ", ") + holder.name + " (pid " + std::to_string(holder.pid) + ")";
  }
  return text;
}

// Who holds the port, as far as the system tells.
std::string Holders(const std::vector<Holder>& holders) {
  std::vector<Holder> locking;
  for (const Holder& holder : holders) {
    if (holder.locks) {
      locking.push_back(holder);
    }
  }
  if (!locking.empty()) {
    return "it is " + Names(locking);
  }
  if (!holders.empty()) {
    return "it is one of those that have it open: " + Names(holders);
  }
  return UnnamedHolder();
}

// "surname, name filled; expiry date empty" of a scan: which members it
// fills, never what they hold.
std::string Members(const tavro::scanner::barcode::Patient& patient) {
  const std::pair<std::string_view, bool> members[] = {
      {"full name", !patient.FullName.empty()},
      {"gender", patient.Gender != tavro::scanner::barcode::GenderType::UNKNOWN},
      {"policy number", !patient.PolicyNumber.empty()},
      {"birth date", patient.BirthDate != tavro::scanner::barcode::kZeroDate},
      {"expiry date", patient.PolicyExpireDate != tavro::scanner::barcode::kZeroDate},
  };
  return FilledMembers(members);
}

std::string Seconds(steady_clock::duration took) {
  const auto tenths = duration_cast<milliseconds>(took).count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// The same of a record a service serves.
std::string Members(const model::Policy& policy) {
  const std::pair<std::string_view, bool> members[] = {
      {"full name", !policy.Surname.empty()},
      {"gender", policy.Gender != 0},
      {"policy number", !policy.Number.empty()},
      {"birth date", !policy.BirthDate.empty()},
  };
  return FilledMembers(members);
}

const std::string kPortFix =
    "Unplug the scanner and plug it in again; check that \"serial_port\" names its serial port.";

// Waits up to the seconds asked for for one burst on the port, read as the
// program reads it, and reports its barcode type or why it is none.
Result WaitForScan(const std::string& name, int seconds, const Scanner& scanner) {
  bool asked = false;
  // The prompt comes once the port is open: what arrives before, the open drops.
  auto open = [&](const std::string& port) {
    auto opened = scanner.open(port);
    if (opened && !asked) {
      asked = true;
      scanner.prompt("Scan a policy's barcode within " + std::to_string(seconds) + " s...");
    }
    return opened;
  };
  device::Acquisition acquisition(open, scanner.time);
  acquisition.Configure(name);
  const auto start = scanner.time.now();
  const auto deadline = start + std::chrono::seconds(seconds);
  while (scanner.time.now() < deadline) {
    auto burst = acquisition.readFromScanner(deadline);
    if (!burst) {
      return {kScan, Status::Fail, "reading the port failed: " + burst.error().message, kPortFix};
    }
    if (burst->bytes.empty()) {
      continue;
    }
    const std::string what =
        std::to_string(burst->bytes.size()) + " bytes after " + Seconds(scanner.time.now() - start);
    if (!burst->silent) {
      return {kScan, Status::Warn,
              what +
                  ", and the line did not fall silent before the wait ended: a scanner sends "
                  "a barcode and pauses",
              "Check that \"serial_port\" names the scanner's port and not another device's; "
              "set the scanner to send each barcode once, not over and over."};
    }
    if (burst->bytes.size() < device::MESSAGE_MIN_LENGTH) {
      return {kScan, Status::Warn,
              what + ", too few for a policy barcode (" +
                  std::to_string(device::MESSAGE_MIN_LENGTH) + " at least)",
              "Scan the barcode of a policy; set the scanner to send a barcode as it is, without "
              "a prefix or suffix."};
    }
    auto patient = device::decoder::Decode(burst->bytes);
    if (!patient) {
      return {kScan, Status::Warn, what + " that do not decode: " + patient.error().message,
              "Scan the barcode of a policy (OMS10, OMS20 or ENP); set the scanner to send a "
              "barcode as it is, without a prefix or suffix."};
    }
    return {kScan, Status::Ok,
            "an " + patient->PolicyType + " barcode, " + what + "; " + Members(*patient), ""};
  }
  return {kScan, Status::Warn, "no scan arrived within " + std::to_string(seconds) + " s",
          "Scan a policy's barcode while the check waits; if the scanner beeps and nothing "
          "arrives, set it to its USB serial (CDC) mode."};
}

// With -checkScan beside the running service that holds the port: the
// service is asked for the scan, as a page asks it.
Result ScanOfService(const RunningService& service, int seconds, const Scanner& scanner) {
  scanner.prompt("Scan a policy's barcode within " + std::to_string(seconds) + " s...");
  const auto start = scanner.time.now();
  auto scan = scanner.ports.service.scan(service, std::chrono::seconds(seconds));
  if (!scan) {
    return {kScan, Status::Warn,
            "the scan could not be asked of " + Described(service) +
                ", which holds the port: " + scan.error().message,
            "Scan a policy's barcode with the page open: it shows what the service reads; or "
            "stop the service and run the check again, which then reads the port itself."};
  }
  if (!*scan) {
    return {kScan, Status::Warn,
            "no scan arrived within " + std::to_string(seconds) + " s; asked of " +
                Described(service) + ", which holds the port",
            "Scan a policy's barcode while the check waits; if the scanner beeps and nothing "
            "arrives, set it to its USB serial (CDC) mode."};
  }
  return {kScan, Status::Ok,
          "an " + (*scan)->Type + " barcode, served by " + Described(service) + " after " +
              Seconds(scanner.time.now() - start) + "; " + Members(**scan),
          ""};
}

// A port held by this program's own service, the one serving this
// configuration's port, is as it should be: judged by what the service
// says of it. Nothing when another holds the port, or when the system does
// not name the holder and the service does not list the scanner.
std::optional<Results> BesideTheService(const Context& context, const std::string& shown,
                                        const std::vector<Holder>& holders,
                                        const Scanner& scanner) {
  const auto service = scanner.ports.service.find(*context.config, context.program);
  if (!service) {
    return std::nullopt;
  }
  const bool named = !holders.empty();
  if (named && std::ranges::none_of(holders, [&](const Holder& holder) {
        return holder.pid == static_cast<int>(service->pid);
      })) {
    return std::nullopt;
  }
  const auto readers = scanner.ports.service.readers(*service);
  const bool lists = readers && std::ranges::any_of(*readers, [](const model::Reader& reader) {
                       return reader.Name == "scanner";
                     });
  if (!named && !lists) {
    return std::nullopt;
  }
  const std::string asked = service->webSocket ? "its WebSocket's readers" : "/readers";
  std::string detail = shown + (named ? " is held by " : " is held, most likely by ") +
                       Described(*service) + ", this program running already on port " +
                       std::to_string(service->port);
  Results results;
  if (lists) {
    results.push_back({kOpen, Status::Ok, detail + ", which lists the scanner in " + asked, ""});
  } else {
    results.push_back(
        {kOpen, Status::Warn,
         detail + (readers ? ", which does not list the scanner in " + asked + " (" +
                                 ListedReaders(*readers) + ")"
                           : ", which does not answer " + asked + ": " + readers.error().message),
         "Restart " + service->name +
             "; if it does not list the scanner then either, its log "
             "says why."});
  }
  if (context.scanSeconds <= 0) {
    results.push_back({kScan, Status::Skipped, "no scan was asked for",
                       "Run the check with -checkScan 30 to scan a barcode within 30 s."});
  } else {
    results.push_back(ScanOfService(*service, context.scanSeconds, scanner));
  }
  return results;
}

}  // namespace

Results CheckScanner(const Context& context, const Scanner& scanner) {
  if (context.config == nullptr) {
    const std::string why = "the configuration could not be read";
    return {{kPort, Status::Skipped, why, ""},
            {kOpen, Status::Skipped, why, ""},
            {kScan, Status::Skipped, why, ""}};
  }
  Results results;
  const auto skipTheRest = [&results](const std::string& why, bool open) {
    if (open) {
      results.push_back({kOpen, Status::Skipped, why, ""});
    }
    results.push_back({kScan, Status::Skipped, why, ""});
  };

  const std::string& name = context.config->Device.SerialPort;
  if (name.empty()) {
    results.push_back(
        {kPort, Status::Fail,
         "\"serial_port\" is empty, so no scanner is read; " + Present(scanner.ports.list()),
         "Set \"serial_port\" in the \"device\" section to the scanner's port, for "
         "example \"serial_port\": \"" +
             ExamplePort() + "\"."});
    skipTheRest("no port is set", true);
    return results;
  }
  const std::string shown = log::Quote(name);
  const auto found = scanner.ports.find(name);
  if (!found) {
    results.push_back({kPort, Status::Fail,
                       shown + " is not there; " + Present(scanner.ports.list()), MissingFix()});
    skipTheRest("the port is not there", true);
    return results;
  }
  results.push_back(
      {kPort, Status::Ok, shown + (*found == name ? "" : " (" + *found + ")") + " is there", ""});

  const std::string user = scanner.ports.user();
  const Probe probe = scanner.ports.probe(name);
  std::optional<Result> refused;
  switch (probe.state) {
    case PortState::Free:
      break;
    case PortState::Missing:
      refused = Result{kOpen, Status::Fail, probe.error, MissingFix()};
      break;
    case PortState::Denied: {
      const auto access = scanner.ports.access(name);
      refused = Result{kOpen, Status::Fail,
                       probe.error + (access ? "; " + DeniedDetail(*access, user) : ""),
                       access ? DeniedFix(*access, user, context.program)
                              : "Give user " + log::Quote(user) + " the right to open the port."};
      break;
    }
    case PortState::Held: {
      const std::vector<Holder> holders = scanner.ports.holders(name);
      if (auto beside = BesideTheService(context, shown, holders, scanner)) {
        results.insert(results.end(), beside->begin(), beside->end());
        return results;
      }
      refused =
          Result{kOpen, Status::Fail,
                 shown + " is held by another program (" + probe.error + "); " + Holders(holders),
                 HeldFix(context.program)};
      break;
    }
    case PortState::Failed:
      refused = Result{kOpen, Status::Fail, probe.error, kPortFix};
      break;
  }
  if (refused) {
    results.push_back(std::move(*refused));
    skipTheRest("the port does not open", false);
    return results;
  }
  {
    auto port = scanner.open(name);
    if (!port) {
      results.push_back({kOpen, Status::Fail, port.error().message, kPortFix});
      skipTheRest("the port does not open", false);
      return results;
    }
    // As the program closes it: the port is free for it again.
    (*port)->Close();
  }
  results.push_back({kOpen, Status::Ok,
                     shown + " opens for user " + log::Quote(user) +
                         ", line settings applied (115200 baud, 8N1, raw); closed again",
                     ""});

  if (context.scanSeconds <= 0) {
    results.push_back({kScan, Status::Skipped, "no scan was asked for",
                       "Run the check with -checkScan 30 to scan a barcode within 30 s."});
  } else {
    results.push_back(WaitForScan(name, context.scanSeconds, scanner));
  }
  return results;
}

}  // namespace tavro::check::scanner

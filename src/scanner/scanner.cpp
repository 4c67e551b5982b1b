#include "scanner/scanner.hpp"

#include <array>
#include <ctime>

#include <fmt/chrono.h>

#include "log/log.hpp"
#include "scanner/decoder/decoder.hpp"

namespace tavro::scanner {
namespace {

using namespace std::chrono;

constexpr std::size_t kReadChunk = 32;

std::string FormatDate(barcode::Date date) {
  if (date == barcode::kZeroDate) {
    return {};
  }
  // Through std::tm: fmt 9 formats no calendar types, and gmtime would
  // refuse a date before 1970 on Windows.
  const year_month_day ymd{date};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  return fmt::format("{:%d.%m.%Y}", tm);
}

}  // namespace

Acquisition::Acquisition(SerialOpener opener, SteadyTime time)
    : opener_(std::move(opener)), time_(std::move(time)), lastRead_(time_.now()) {}

void Acquisition::Setup(std::string portName) {
  std::lock_guard lock(threadMutex_);
  if (stopped_ || thread_.Started()) {
    return;
  }
  Configure(std::move(portName));
  auto started = os::JoinedThread::Start(
      [this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          RunCycle(stop);
        }
      },
      os::kSmallThreadStack);
  if (!started) {
    // Nothing will be read: every request then answers that no scan came.
    log::Printf("scanner: cannot start reading {}: {}", portName_, started.error().message);
    return;
  }
  thread_ = std::move(*started);
}

void Acquisition::Destroy() {
  {
    std::lock_guard lock(portMutex_);
    destroyed_ = true;
    if (port_) {
      port_->Close();  // a read in progress returns now
      port_.reset();
    }
  }
  std::lock_guard lock(threadMutex_);
  stopped_ = true;
  // Ends the pause, if the task is in one, but is not waited for: the
  // process ends soon after, and a read that the system cannot cancel
  // (a synchronous ReadFile under Wine) would hold a service's stop for up
  // to the read's timeout, and an uninstaller that removes the program
  // meanwhile would find it still running. The acquisition's end waits.
  thread_.RequestStop();
}

Acquisition::~Acquisition() {
  Destroy();
  // Before the members that the task uses go.
  std::lock_guard lock(threadMutex_);
  thread_ = os::JoinedThread();
}

barcode::ScanInfo Acquisition::CurrentScanInfo() const {
  std::lock_guard lock(scanMutex_);
  return currentScanInfo_;
}

void Acquisition::RunCycle(std::stop_token stop) {
  auto burst = readFromScanner();
  if (!burst) {
    if (burst.error().message != lastError_) {
      lastError_ = burst.error().message;
      log::Print("Barcode scanner read error: " + log::Quote(lastError_));
    }
  } else if (burst->empty()) {
    // A silent line: the read has just waited 500 ms already, and a pause
    // now would hold back the next scan by as much again.
    return;
  } else if (burst->size() < MESSAGE_MIN_LENGTH) {
    log::Print(
        "Incorrect reading data: " +
        log::Quote(std::string_view(reinterpret_cast<const char*>(burst->data()), burst->size())));
  } else if (time_.now() > lastRead_ + milliseconds(DUMMY_READ_IN_MILLISECOND)) {
    rewriteCurrentScanInfo(*burst);
    lastRead_ = time_.now();
  }
  // A burst completed within the window after the last accepted one is a
  // repeat of the same scan and is dropped silently.
  time_.sleep(stop, milliseconds(READ_TIMEOUT_IN_MILLISECOND));
}

model::Result<std::vector<std::uint8_t>> Acquisition::readFromScanner() {
  auto burst = readFromScanner(steady_clock::time_point::max());
  if (!burst) {
    return std::unexpected(burst.error());
  }
  return std::move(burst->bytes);
}

model::Result<Acquisition::Burst> Acquisition::readFromScanner(steady_clock::time_point deadline) {
  std::shared_ptr<SerialPort> port;
  {
    std::lock_guard lock(portMutex_);
    if (destroyed_) {
      return model::Fail("serial port is closed");
    }
    port = port_;
  }
  if (!port) {
    // Opened without the lock, so that Destroy never waits for an open.
    auto opened = opener_(portName_);
    if (!opened) {
      return std::unexpected(opened.error());
    }
    port = std::move(*opened);
    std::lock_guard lock(portMutex_);
    // A Destroy during the open found no port to close: this one is closed
    // here, before any read. Later ones find it in port_.
    if (destroyed_) {
      port->Close();
      return model::Fail("serial port is closed");
    }
    port_ = port;
    active_ = true;
  }
  std::vector<std::uint8_t> burst;
  std::array<std::uint8_t, kReadChunk> chunk;
  while (true) {
    auto read = port->Read(chunk);
    if (!read) {
      // An unplugged scanner must work again once it is back: the port is
      // closed and the next cycle opens it anew.
      std::lock_guard lock(portMutex_);
      if (port_ == port) {
        port_.reset();
      }
      port->Close();
      return std::unexpected(read.error());
    }
    if (*read == 0) {
      return Burst{std::move(burst), true};  // 500 ms of silence end the scan
    }
    const std::size_t room = MAX_BURST_LENGTH - burst.size();
    burst.insert(burst.end(), chunk.begin(), chunk.begin() + std::min(*read, room));
    if (deadline != steady_clock::time_point::max() && time_.now() >= deadline) {
      return Burst{std::move(burst), false};
    }
  }
}

void Acquisition::rewriteCurrentScanInfo(std::span<const std::uint8_t> burst) {
  auto patient = decoder::Decode(burst);
  if (!patient) {
    log::Print("Decode error: " + log::Quote(patient.error().message));
    return;
  }
  {
    std::lock_guard lock(scanMutex_);
    currentScanInfo_ = {std::move(*patient), time_.now()};
  }
  stored_.Notify();
}

model::Policy ScanToPolicy(const barcode::ScanInfo& scan, steady_clock::time_point now) {
  const barcode::Patient& patient = scan.Patient;
  if (now > scan.LastChange + seconds(SCAN_INFO_RELEVANT_IN_SECOND) ||
      (patient.FullName.empty() && patient.PolicyNumber.empty())) {
    return {};
  }
  // Split at every single space; adjacent spaces give empty pieces.
  std::string parts[3];
  std::string_view rest = patient.FullName;
  for (std::size_t i = 0; i < 3 && !rest.empty(); ++i) {
    const std::size_t space = rest.find(' ');
    parts[i] = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    if (space == std::string_view::npos) {
      break;
    }
  }
  model::Policy policy;
  policy.Device = "BARCODE_SCANNER";
  policy.Card = "card";
  policy.Surname = std::move(parts[0]);
  policy.Name = std::move(parts[1]);
  policy.Patronymic = std::move(parts[2]);
  policy.BirthDate = FormatDate(patient.BirthDate);
  policy.Gender = static_cast<std::uint8_t>(patient.Gender);
  policy.Type = patient.PolicyType;
  policy.Number = patient.PolicyNumber;
  return policy;
}

void BarcodeScannerHandler::Destroy() {
  acquisition_.Destroy();
}

model::Result<model::Policy> BarcodeScannerHandler::GetData() {
  return ScanToPolicy(acquisition_.CurrentScanInfo(), acquisition_.Now());
}

model::Result<std::vector<model::Reader>> BarcodeScannerHandler::GetReaders() {
  std::vector<model::Reader> readers;
  if (acquisition_.IsActive()) {
    readers.push_back({"scanner", true});
  }
  return readers;
}

void BarcodeScannerHandler::Init(model::config::DeviceConfig config) {
  acquisition_.Setup(std::move(config.SerialPort));
}

void BarcodeScannerHandler::Subscribe(std::function<void()> changed) {
  acquisition_.Stored().Connect(std::move(changed));
}

}  // namespace tavro::scanner

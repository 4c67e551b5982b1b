#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "api/change_feed.hpp"
#include "api/handler.hpp"
#include "os/steady_time.hpp"
#include "os/thread.hpp"
#include "scanner/barcode/scan_info.hpp"
#include "scanner/serial_port.hpp"

namespace tavro::scanner {

inline constexpr int READ_TIMEOUT_IN_MILLISECOND = 500;
inline constexpr std::size_t MESSAGE_MIN_LENGTH = 16;
inline constexpr int DUMMY_READ_IN_MILLISECOND = 1500;
inline constexpr int SCAN_INFO_RELEVANT_IN_SECOND = 5;
// The longest barcode is 65 bytes; a line that never falls silent must not
// grow a burst without end, so bytes past this are dropped until it does.
inline constexpr std::size_t MAX_BURST_LENGTH = 4096;

// The time source of the acquisition: a clock that setting the wall clock
// cannot move, and the pause between cycles. Tests put a fake in.
using os::RealSteadyTime;
using os::SteadyTime;

// The scanner's port and latest scan: one per process, read by request
// threads while the acquisition task reads the port.
class Acquisition {
 public:
  Acquisition(SerialOpener opener, SteadyTime time);
  Acquisition(const Acquisition&) = delete;
  Acquisition& operator=(const Acquisition&) = delete;
  // Closes the port and stops the task, as Destroy does, and waits for it.
  ~Acquisition();

  // Stores the port name and starts the acquisition task; returns at once.
  // Once only, and not after Destroy.
  void Setup(std::string portName);

  // Stores the port name only; the cycles are then run by the caller.
  void Configure(std::string portName) { portName_ = std::move(portName); }

  // True once the port has been opened, whatever happens to it later.
  bool IsActive() const { return active_; }

  // Closes the port for good and stops the task: a read in progress
  // returns, and so does the pause after it. Returns once the task has
  // ended.
  void Destroy();

  // A consistent copy of the latest scan.
  barcode::ScanInfo CurrentScanInfo() const;

  // Told each time a new scan is stored.
  api::ChangeSignal& Stored() { return stored_; }

  std::chrono::steady_clock::time_point Now() const { return time_.now(); }

  // One cycle of the task: read a burst, judge and decode it, pause; a
  // silent cycle ends without the pause, and `stop` cuts the pause short.
  void RunCycle(std::stop_token stop = {});

  // Reads one burst: bytes until the line is silent for 500 ms, opening the
  // port first when needed. A failed read closes the port.
  model::Result<std::vector<std::uint8_t>> readFromScanner();

  // A burst, and whether the line fell silent after it.
  struct Burst {
    std::vector<std::uint8_t> bytes;
    bool silent = true;
  };
  // The same, but a line that keeps sending is cut at `deadline` (silent
  // false then): for a caller with a wait of its own, which a scanner left
  // sending must not hold past its end.
  model::Result<Burst> readFromScanner(std::chrono::steady_clock::time_point deadline);

 private:
  void rewriteCurrentScanInfo(std::span<const std::uint8_t> burst);

  const SerialOpener opener_;
  const SteadyTime time_;
  std::string portName_;

  // Guards the pointer and destroyed_, not the reads: a port is stored only
  // while destroyed_ is false, so Destroy closes every port stored.
  mutable std::mutex portMutex_;
  std::shared_ptr<SerialPort> port_;
  bool destroyed_ = false;
  std::atomic<bool> active_{false};

  mutable std::mutex scanMutex_;  // the scan lock
  barcode::ScanInfo currentScanInfo_;
  api::ChangeSignal stored_;

  // The task's own.
  std::chrono::steady_clock::time_point lastRead_;
  std::string lastError_;

  std::mutex threadMutex_;  // guards thread_ and stopped_
  os::JoinedThread thread_;
  bool stopped_ = false;
};

// The Handler of the scanner deliverables: a scan is served for 5 seconds.
// Its changes are the scans stored.
class BarcodeScannerHandler final : public api::Handler, public api::ChangeFeed {
 public:
  explicit BarcodeScannerHandler(Acquisition& acquisition) : acquisition_(acquisition) {}

  void Destroy() override;
  model::Result<model::Policy> GetData() override;
  model::Result<std::vector<model::Reader>> GetReaders() override;
  void Init(model::config::DeviceConfig config) override;
  void Subscribe(std::function<void()> changed) override;

 private:
  Acquisition& acquisition_;
};

// The Policy of a scan at time `now`: empty once the scan is older than
// 5 seconds or carries neither name nor number.
model::Policy ScanToPolicy(const barcode::ScanInfo& scan,
                           std::chrono::steady_clock::time_point now);

}  // namespace tavro::scanner

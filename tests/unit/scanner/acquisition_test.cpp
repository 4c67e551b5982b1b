#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "encoder.hpp"
#include "scanner/scanner.hpp"
#include "support/log_capture.hpp"

namespace tavro::scanner {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the device on the line does, step by step.
struct Step {
  enum Kind { Bytes, Silence, Error, Hold } kind;
  std::vector<std::uint8_t> bytes;
  std::string error;
  steady_clock::duration silence = 500ms;
};

Step Send(std::vector<std::uint8_t> bytes) {
  return {Step::Bytes, std::move(bytes), {}};
}
// The port's read timeout, or a longer wait that ends in nothing.
Step Silence(steady_clock::duration d = 500ms) {
  return {Step::Silence, {}, {}, d};
}
Step Failure(std::string message) {
  return {Step::Error, {}, std::move(message)};
}
// A line that stays silent until the port is closed, which ends the read
// as a real port's close does.
Step Hold() {
  return {Step::Hold, {}, {}};
}

// The clock the acquisition sees, and the line behind the port: a silent
// read takes 500 ms of fake time, as the real port does. For the task's own
// thread it also tells where the task is, and can hold it in a pause.
class FakeDevice {
 public:
  SteadyTime Time() {
    return {[this] { return Now(); },
            [this](std::stop_token stop, steady_clock::duration d) { Pause(stop, d); }};
  }

  SerialOpener Opener() {
    return [this](const std::string& name) -> tavro::model::Result<std::unique_ptr<SerialPort>> {
      Visit();
      if (onOpen_) {
        onOpen_();
      }
      std::lock_guard lock(mutex_);
      opened_.push_back(name);
      if (!openErrors_.empty()) {
        std::string error = openErrors_.front();
        openErrors_.pop_front();
        return tavro::model::Fail(error);
      }
      return std::make_unique<Port>(*this);
    };
  }

  // Runs `action` inside each later open, before the open succeeds or fails.
  void OnOpen(std::function<void()> action) { onOpen_ = std::move(action); }

  void Script(std::vector<Step> steps) {
    std::lock_guard lock(mutex_);
    steps_.insert(steps_.end(), steps.begin(), steps.end());
  }
  void FailOpens(std::vector<std::string> errors) {
    std::lock_guard lock(mutex_);
    openErrors_.insert(openErrors_.end(), errors.begin(), errors.end());
  }
  steady_clock::time_point Now() const { return steady_clock::time_point(nanoseconds(now_)); }
  void Advance(steady_clock::duration d) { now_ += duration_cast<nanoseconds>(d).count(); }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  int Closes() const { return closes_; }
  int Reads() const { return reads_; }

  // From now on a pause lasts until its stop is asked for.
  void HoldPauses() { holdPauses_ = true; }

  // Waits until the task is held where `place` says: "read" (a Hold) or
  // "pause".
  void AwaitHeldIn(const std::string& place) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return heldIn_ == place; });
  }
  // Where the task is held now; empty when it is not.
  std::string HeldIn() {
    std::lock_guard lock(mutex_);
    return heldIn_;
  }
  // How many held pauses ended because their stop was asked for.
  int PausesStopped() {
    std::lock_guard lock(mutex_);
    return pausesStopped_;
  }

  // The task must not open, read or pause any more: it fails the test if
  // it does.
  void Retire() { retired_ = true; }

 private:
  class Port final : public SerialPort {
   public:
    explicit Port(FakeDevice& device) : device_(device) {}
    tavro::model::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
      return device_.Read(*this, buffer);
    }
    void Close() override {
      ++device_.closes_;
      std::lock_guard lock(device_.mutex_);
      closed_ = true;
      device_.changed_.notify_all();
    }

   private:
    friend class FakeDevice;
    FakeDevice& device_;
    bool closed_ = false;  // guarded by the device's mutex
  };

  void Visit() {
    if (retired_) {
      ADD_FAILURE() << "the acquisition task went on after it was stopped";
    }
  }

  void Pause(std::stop_token stop, steady_clock::duration d) {
    Visit();
    Advance(d);
    if (!holdPauses_) {
      return;
    }
    std::unique_lock lock(mutex_);
    heldIn_ = "pause";
    changed_.notify_all();
    changed_.wait(lock, stop, [] { return false; });
    if (stop.stop_requested()) {
      ++pausesStopped_;
    }
    heldIn_.clear();
  }

  tavro::model::Result<std::size_t> Read(Port& port, std::span<std::uint8_t> buffer) {
    Visit();
    ++reads_;
    std::unique_lock lock(mutex_);
    if (!steps_.empty() && steps_.front().kind == Step::Hold) {
      steps_.pop_front();
      heldIn_ = "read";
      changed_.notify_all();
      changed_.wait(lock, [&] { return port.closed_; });
      heldIn_.clear();
      return tavro::model::Fail("serial port is closed");
    }
    if (steps_.empty() || steps_.front().kind == Step::Silence) {
      steady_clock::duration silence = 500ms;
      if (!steps_.empty()) {
        silence = steps_.front().silence;
        steps_.pop_front();
      }
      Advance(silence);
      return 0;
    }
    Step& step = steps_.front();
    if (step.kind == Step::Error) {
      std::string error = step.error;
      steps_.pop_front();
      return tavro::model::Fail(error);
    }
    const std::size_t n = std::min(buffer.size(), step.bytes.size());
    std::copy_n(step.bytes.begin(), n, buffer.begin());
    step.bytes.erase(step.bytes.begin(), step.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (step.bytes.empty()) {
      steps_.pop_front();
    }
    return n;
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::string heldIn_;
  int pausesStopped_ = 0;
  std::atomic<bool> holdPauses_{false};
  std::atomic<bool> retired_{false};
  std::atomic<std::int64_t> now_{duration_cast<nanoseconds>(1h).count()};
  std::deque<Step> steps_;
  std::deque<std::string> openErrors_;
  std::vector<std::string> opened_;
  std::atomic<int> closes_{0};
  std::atomic<int> reads_{0};
  std::function<void()> onOpen_;
};

std::vector<std::uint8_t> Oms20(const std::string& number, const std::string& name) {
  tools::BarcodeFields fields;
  fields.number = number;
  fields.fullName = name;
  fields.gender = 2;
  fields.birth = year{1977} / October / 25;
  return *tools::EncodeOms20(fields);
}

const std::vector<std::uint8_t> kAnna = Oms20("1234567890123456", "ПЕТРОВА|АННА|СЕРГЕЕВНА");
const std::vector<std::uint8_t> kIvan = Oms20("123456789012345", "ИВАНОВ|ИВАН|ИВАНОВИЧ");

class AcquisitionTest : public ::testing::Test {
 protected:
  AcquisitionTest() : acquisition_(device_.Opener(), device_.Time()), handler_(acquisition_) {
    handler_.Subscribe([this] { ++stored_; });
  }

  tavro::model::Policy Data() { return *handler_.GetData(); }

  FakeDevice device_;
  testing::LogCapture log_;
  Acquisition acquisition_;
  BarcodeScannerHandler handler_;
  int stored_ = 0;  // changes told: scans stored
};

TEST_F(AcquisitionTest, ServesAScanForFiveSecondsIncludingTheFifth) {
  device_.Advance(2s);  // past the start window
  device_.Script({Send(kAnna), Silence()});
  acquisition_.RunCycle();
  const auto decodedAt = acquisition_.CurrentScanInfo().LastChange;
  EXPECT_EQ(decodedAt, device_.Now() - 500ms);  // the pause came after the decode

  // Device, card, name, surname, patronymic, birth date, gender, type, number.
  const tavro::model::Policy anna{"BARCODE_SCANNER",  "card",       "АННА", "ПЕТРОВА",
                                  "СЕРГЕЕВНА",        "25.10.1977", 2,      "OMS20",
                                  "1234567890123456", "",           ""};
  device_.Advance(decodedAt + 5s - device_.Now());
  EXPECT_EQ(Data(), anna);
  device_.Advance(1ns);
  EXPECT_EQ(Data(), tavro::model::Policy{});
  EXPECT_THAT(log_.Messages(), IsEmpty());
}

// A silent cycle is its read's 500 ms alone: a scan that starts right after
// it is served 500 ms after its last byte, not held back by a pause.
TEST_F(AcquisitionTest, ASilentCycleEndsWithoutThePause) {
  device_.Advance(2s);  // past the start window
  const auto start = device_.Now();
  device_.Script({Silence()});
  acquisition_.RunCycle();
  EXPECT_EQ(device_.Now(), start + 500ms);
  device_.Script({Send(kAnna), Silence()});
  acquisition_.RunCycle();
  EXPECT_EQ(acquisition_.CurrentScanInfo().LastChange, start + 1000ms);
  EXPECT_EQ(stored_, 1);
}

TEST_F(AcquisitionTest, DropsScansInTheStartAndRepeatWindows) {
  // Complete 0.5 s after start: dropped without a word.
  device_.Script({Send(kAnna), Silence()});
  acquisition_.RunCycle();
  EXPECT_EQ(Data(), tavro::model::Policy{});
  // Complete at exactly 1.5 s (0.5 pause + 0.5 silence): not later, dropped.
  device_.Script({Send(kAnna), Silence()});
  acquisition_.RunCycle();
  EXPECT_EQ(Data(), tavro::model::Policy{});
  // Later than 1.5 s: taken.
  device_.Script({Send(kAnna), Silence()});
  acquisition_.RunCycle();
  EXPECT_EQ(Data().Number, "1234567890123456");
  const auto first = acquisition_.CurrentScanInfo().LastChange;

  // Another barcode complete exactly 1.5 s after that decode is dropped too
  // (0.5 s pause, then 1 s until the line is silent).
  device_.Script({Send(kIvan), Silence(1s)});
  acquisition_.RunCycle();
  EXPECT_EQ(Data().Number, "1234567890123456");
  // Past the window: it replaces the scan and restarts its five seconds.
  device_.Script({Send(kIvan), Silence()});
  acquisition_.RunCycle();
  EXPECT_EQ(Data().Number, "0123456789012345");
  EXPECT_GT(acquisition_.CurrentScanInfo().LastChange, first);
  EXPECT_THAT(log_.Messages(), IsEmpty());
  // Each scan taken is told; the dropped ones are not.
  EXPECT_EQ(stored_, 2);
}

TEST_F(AcquisitionTest, ShortBurstsAreReportedAndSixteenBytesAreEnp) {
  device_.Advance(2s);
  device_.Script({Send({'1', '2', '3', '\n', 0x01, 0x9C}), Silence()});
  acquisition_.RunCycle();
  const std::string fifteen = "123456789012345";
  device_.Script({Send({fifteen.begin(), fifteen.end()}), Silence()});
  acquisition_.RunCycle();
  EXPECT_THAT(log_.Messages(), ElementsAre(R"(Incorrect reading data: "123\n\x01\x9c")",
                                           R"(Incorrect reading data: "123456789012345")"));
  const std::string sixteen = "9876543210987654";
  device_.Script({Send({sixteen.begin(), sixteen.end()}), Silence()});
  acquisition_.RunCycle();
  tavro::model::Policy enp;
  enp.Device = "BARCODE_SCANNER";
  enp.Card = "card";
  enp.Type = "ENP";
  enp.Number = sixteen;
  EXPECT_EQ(Data(), enp);
  EXPECT_EQ(stored_, 1);  // the short bursts stored nothing
}

TEST_F(AcquisitionTest, UndecodableBurstsAreReportedAndTheLastScanStays) {
  device_.Advance(2s);
  device_.Script({Send(kAnna), Silence()});
  acquisition_.RunCycle();
  const auto decodedAt = acquisition_.CurrentScanInfo().LastChange;
  device_.Advance(1s);
  std::vector<std::uint8_t> bad(kAnna.begin(), kAnna.begin() + 40);  // OMS20 cut short
  std::vector<std::uint8_t> unknown(20, 0x07);
  device_.Script({Send(bad), Silence()});
  acquisition_.RunCycle();
  device_.Advance(2s);
  device_.Script({Send(unknown), Silence()});
  acquisition_.RunCycle();
  EXPECT_THAT(log_.Messages(),
              ElementsAre(R"(Decode error: "OMS20 barcode too short: 40 bytes, 65 needed")",
                          R"(Decode error: "Unknown policy type")"));
  EXPECT_EQ(acquisition_.CurrentScanInfo().LastChange, decodedAt);
  EXPECT_EQ(Data(), tavro::model::Policy{});  // it expired on its own time
  EXPECT_EQ(stored_, 1);                      // nor did the bursts that did not decode
}

TEST_F(AcquisitionTest, PortErrorsAreLoggedOncePerMessageAndThePortReopened) {
  acquisition_.Configure("/dev/ttyACM0");
  const std::string missing = "open /dev/ttyACM0: No such file or directory";
  device_.FailOpens({missing, missing, "open /dev/ttyACM0: Device or resource busy", missing});
  for (int i = 0; i < 4; ++i) {
    acquisition_.RunCycle();
  }
  EXPECT_FALSE(acquisition_.IsActive());
  EXPECT_THAT(*handler_.GetReaders(), IsEmpty());

  // Opens now; the scanner is pulled out mid-burst; the bytes of that burst are lost.
  device_.Script({Send({kAnna.begin(), kAnna.begin() + 20}), Failure("device disconnected")});
  acquisition_.RunCycle();
  EXPECT_TRUE(acquisition_.IsActive());
  EXPECT_EQ(device_.Closes(), 1);
  EXPECT_EQ(Data(), tavro::model::Policy{});
  // The next cycle opens the port again and it works.
  device_.Script({Send(kAnna), Silence(), Failure("device disconnected")});
  acquisition_.RunCycle();
  EXPECT_EQ(Data().Number, "1234567890123456");
  // The same error once more, after the port had worked: not logged again.
  acquisition_.RunCycle();
  EXPECT_EQ(device_.Opened().size(), 6u);
  EXPECT_TRUE(acquisition_.IsActive());  // listed for good, whatever the device does
  EXPECT_THAT(*handler_.GetReaders(), ElementsAre(tavro::model::Reader{"scanner", true}));
  EXPECT_THAT(
      log_.Messages(),
      ElementsAre("Barcode scanner read error: \"" + missing + "\"",
                  R"(Barcode scanner read error: "open /dev/ttyACM0: Device or resource busy")",
                  "Barcode scanner read error: \"" + missing + "\"",
                  R"(Barcode scanner read error: "device disconnected")"));
}

TEST_F(AcquisitionTest, DestroyClosesThePortForGood) {
  device_.Advance(2s);
  acquisition_.RunCycle();  // opens
  handler_.Destroy();
  EXPECT_EQ(device_.Closes(), 1);
  acquisition_.RunCycle();
  acquisition_.RunCycle();
  EXPECT_EQ(device_.Opened().size(), 1u);  // never opened again
  EXPECT_THAT(log_.Messages(),
              ElementsAre(R"(Barcode scanner read error: "serial port is closed")"));
  EXPECT_EQ(Data(), tavro::model::Policy{});
  EXPECT_TRUE(acquisition_.IsActive());
}

TEST_F(AcquisitionTest, ADestroyWhileThePortOpensClosesItBeforeAnyRead) {
  device_.Advance(2s);
  device_.Script({Send(kAnna), Silence()});
  // Destroy comes while the port is being opened, when there is none to close yet.
  device_.OnOpen([this] { handler_.Destroy(); });
  acquisition_.RunCycle();
  EXPECT_EQ(device_.Closes(), 1);
  EXPECT_EQ(device_.Reads(), 0);
  acquisition_.RunCycle();
  EXPECT_EQ(device_.Opened().size(), 1u);
  EXPECT_EQ(device_.Reads(), 0);
  EXPECT_EQ(Data(), tavro::model::Policy{});
  EXPECT_THAT(log_.Messages(),
              ElementsAre(R"(Barcode scanner read error: "serial port is closed")"));
}

// The task runs on a thread of the acquisition's own, which Destroy stops
// and the acquisition's end waits for, wherever it is: in a read (which the
// port's close ends) or in the pause after a cycle (which the stop ends).
// Nothing of the task runs after that.
TEST(AcquisitionTaskTest, StopsAndIsWaitedForWhereverItIs) {
  struct Case {
    const char* what;
    bool inRead;   // else in the pause after a failed open
    bool destroy;  // else the acquisition just goes
  };
  const Case cases[] = {
      {"Destroy during a read", true, true},
      {"Destroy during the pause", false, true},
      {"the acquisition going during a read", true, false},
      {"the acquisition going during the pause", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture log;
    FakeDevice device;
    device.HoldPauses();
    if (c.inRead) {
      device.Script({Hold()});
    } else {
      device.FailOpens({"open /dev/ttyACM0: No such file or directory"});
    }
    auto acquisition = std::make_unique<Acquisition>(device.Opener(), device.Time());
    acquisition->Setup("/dev/ttyACM0");
    device.AwaitHeldIn(c.inRead ? "read" : "pause");
    if (c.destroy) {
      acquisition->Destroy();
      // For good: a second Setup does not start it again.
      acquisition->Setup("/dev/ttyACM0");
    }
    acquisition.reset();
    device.Retire();
    EXPECT_EQ(device.HeldIn(), "");
    EXPECT_EQ(device.Opened().size(), 1u);
    EXPECT_EQ(device.Closes() > 0, c.inRead);  // the port opened, and closed
    // Whatever the task did last, the pause that followed it was cut short.
    EXPECT_EQ(device.PausesStopped(), 1);
  }
}

TEST_F(AcquisitionTest, ALineThatNeverPausesCannotGrowABurstWithoutEnd) {
  // A valid barcode followed by 10 000 bytes of noise without a pause.
  std::vector<std::uint8_t> flood = kAnna;
  flood.resize(flood.size() + 10000, 0x55);
  device_.Script({Send(flood), Silence(), Send(kIvan), Silence()});
  const auto burst = acquisition_.readFromScanner();
  ASSERT_TRUE(burst.has_value());
  EXPECT_EQ(burst->size(), MAX_BURST_LENGTH);
  EXPECT_TRUE(std::equal(burst->begin(), burst->end(), flood.begin()));
  // The rest of the flood was read and dropped: the next burst is the next scan.
  EXPECT_EQ(*acquisition_.readFromScanner(), kIvan);

  // A bounded burst is handled as usual: its barcode decodes.
  device_.Advance(2s);
  device_.Script({Send(flood), Silence()});
  acquisition_.RunCycle();
  EXPECT_EQ(Data().Number, "1234567890123456");
}

// A caller with a wait of its own (-checkScan) cuts a burst at its deadline:
// a line that does not fall silent cannot hold it; the rest of the burst
// comes with the next read.
TEST_F(AcquisitionTest, AReadWithADeadlineCutsABurstThatDoesNotFallSilent) {
  const std::vector<std::uint8_t> flood(MAX_BURST_LENGTH / 2, 0x55);
  device_.Script({Send(flood), Silence()});
  const auto cut = acquisition_.readFromScanner(acquisition_.Now());
  ASSERT_TRUE(cut.has_value());
  EXPECT_FALSE(cut->silent);
  EXPECT_FALSE(cut->bytes.empty());
  EXPECT_LT(cut->bytes.size(), flood.size());

  const auto rest = acquisition_.readFromScanner(acquisition_.Now() + 1h);
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(rest->silent);
  EXPECT_EQ(cut->bytes.size() + rest->bytes.size(), flood.size());
}

TEST(ScanToPolicyTest, SplitsTheNameAtEverySingleSpace) {
  struct Case {
    std::string fullName;
    std::string surname;
    std::string name;
    std::string patronymic;
  };
  const Case cases[] = {
      {"ИВАНОВ ИВАН ИВАНОВИЧ", "ИВАНОВ", "ИВАН", "ИВАНОВИЧ"},
      {"ИВАНОВ", "ИВАНОВ", "", ""},
      {"ИВАНОВ ИВАН", "ИВАНОВ", "ИВАН", ""},
      {"ИВАНОВ ИВАН ИВАНОВИЧ ОГЛЫ", "ИВАНОВ", "ИВАН", "ИВАНОВИЧ"},
      {"ИВАНОВ  ИВАН", "ИВАНОВ", "", "ИВАН"},
      {"ИВАНОВ ИВАН ", "ИВАНОВ", "ИВАН", ""},
      {" ИВАН", "", "ИВАН", ""},
  };
  const auto now = steady_clock::now();
  for (const Case& c : cases) {
    barcode::ScanInfo scan;
    scan.Patient.FullName = c.fullName;
    scan.Patient.PolicyType = "OMS20";
    scan.Patient.PolicyNumber = "1";
    scan.LastChange = now;
    const auto policy = ScanToPolicy(scan, now);
    EXPECT_EQ(policy.Surname, c.surname) << c.fullName;
    EXPECT_EQ(policy.Name, c.name) << c.fullName;
    EXPECT_EQ(policy.Patronymic, c.patronymic) << c.fullName;
  }
  // Neither name nor number: nothing to serve.
  barcode::ScanInfo nothing;
  nothing.Patient.PolicyType = "OMS10";
  nothing.LastChange = now;
  EXPECT_EQ(ScanToPolicy(nothing, now), tavro::model::Policy{});
}

TEST(ScanToPolicyTest, DatesAreDayMonthYearAndEnpHasNone) {
  struct Case {
    barcode::Date date;
    std::string text;
  };
  const Case cases[] = {
      {barcode::Date{year{1905} / March / 7}, "07.03.1905"},
      {barcode::Date{year{1999} / December / 31}, "31.12.1999"},
      {barcode::Date{year{2079} / June / 6}, "06.06.2079"},
      {barcode::Date{year{987} / January / 1}, "01.01.0987"},
      {barcode::kZeroDate, ""},  // no date: an ENP barcode
  };
  for (const Case& c : cases) {
    barcode::ScanInfo scan;
    scan.Patient.PolicyNumber = "1";
    scan.Patient.BirthDate = c.date;
    EXPECT_EQ(ScanToPolicy(scan, scan.LastChange).BirthDate, c.text);
  }
}

TEST_F(AcquisitionTest, ReadersNeverSeeAPatientOfOneScanWithTheTimeOfAnother) {
  // A scan is there before the reader starts, so every read must find one and check it.
  device_.Script({Send(kIvan), Silence()});
  device_.Advance(2s);
  acquisition_.RunCycle();
  ASSERT_EQ(Data().Number, "0123456789012345");
  std::atomic<int> reads{0};
  std::atomic<int> checked{0};
  // Stopped and joined however the test ends, also by a failed ASSERT.
  std::jthread reader([&](std::stop_token stop) {
    do {  // at least one read, however late the thread runs
      const barcode::ScanInfo scan = acquisition_.CurrentScanInfo();
      const auto policy = ScanToPolicy(scan, scan.LastChange);
      ++reads;
      if (!policy.Number.empty()) {
        EXPECT_TRUE((policy.Number == "1234567890123456" && policy.Name == "АННА") ||
                    (policy.Number == "0123456789012345" && policy.Name == "ИВАН"))
            << policy.Number << " " << policy.Name;
        ++checked;
      }
    } while (!stop.stop_requested());
  });
  for (int i = 0; i < 200; ++i) {
    device_.Script({Send(i % 2 == 0 ? kAnna : kIvan), Silence()});
    device_.Advance(2s);
    acquisition_.RunCycle();
  }
  reader.request_stop();
  reader.join();
  EXPECT_EQ(checked.load(), reads.load());
  EXPECT_EQ(Data().Number, "0123456789012345");
}

}  // namespace
}  // namespace tavro::scanner

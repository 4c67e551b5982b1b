#include "windows_service/service_life.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "windows_service/exit_codes.hpp"

namespace tavro::windows_service::wrapper {
namespace {

using ::testing::ElementsAreArray;

// What happens next, as a life waits: a control, or news of the program.
enum class Step {
  Timeout,    // the wait times out
  Stop,       // the stop control
  Serve,      // the program serves
  Fail,       // the program fails, with kFailure
  WaitFails,  // the wait itself fails
  Late,       // the wait times out half a second after its time
  Asleep,     // the wait times out a minute after its time (the machine slept)
};

const Failure kFailure{kWebFrontExitCode, "Web server run error: listen tcp :5000: in use"};

// The program: records its calls and hands its callbacks to the script.
class FakeProgram final : public Program {
 public:
  model::Status Start(std::function<void()> serving, std::function<void(Failure)> failed) override {
    events->push_back("Start");
    serving_ = std::move(serving);
    failed_ = std::move(failed);
    if (failInStart) {
      failed_(kFailure);
    }
    return startResult;
  }
  model::Status Stop() override {
    events->push_back("Stop");
    return stopResult;
  }

  void Serve() { serving_(); }
  void Fail() { failed_(kFailure); }

  std::vector<std::string>* events = nullptr;
  model::Status startResult;
  model::Status stopResult;
  bool failInStart = false;

 private:
  std::function<void()> serving_;
  std::function<void(Failure)> failed_;
};

const char* Name(State state) {
  switch (state) {
    case State::StartPending:
      return "START_PENDING";
    case State::Running:
      return "RUNNING";
    case State::StopPending:
      return "STOP_PENDING";
    case State::Stopped:
      return "STOPPED";
  }
  return "?";
}

std::string Describe(const model::Result<RunEnd>& end) {
  if (!end) {
    return "error: " + end.error().message;
  }
  return *end == RunEnd::Stopped ? "stopped" : "failed";
}

// The service manager, with the controls and the program's news in a
// script; every report, log entry and wait is recorded as a line, among the
// program's. A wait with nothing left in the script fails the test.
class ScriptedManager final : public Manager {
 public:
  ScriptedManager(std::vector<Step> script, FakeProgram& program, std::vector<std::string>& lines)
      : events(lines), script_(script.begin(), script.end()), program_(program) {}

  model::Status Report(const StatusReport& report) override {
    std::string line = Name(report.state);
    if (report.state == State::Stopped) {
      // What the host will read once the manager has heard this.
      line += " " + std::to_string(report.exitCode) + " (" + Describe(life->Outcome()) + ")";
    } else {
      line += std::string(report.acceptsStop ? " stop" : "") + " " +
              std::to_string(report.checkPoint) + " " + std::to_string(report.waitHintMs);
    }
    events.push_back(line);
    if (failReport == report.state) {
      return model::Fail("SetServiceStatus: the handle is invalid");
    }
    return {};
  }

  void LogError(std::string_view message) override {
    events.push_back("event log: " + std::string(message));
  }

  void Signal(Wake wake) override {
    std::lock_guard lock(mutex_);
    signals_.push_back(wake);
  }

  model::Result<Wake> Wait(std::optional<std::chrono::milliseconds> timeout) override {
    events.push_back(timeout ? "wait " + std::to_string(timeout->count()) + " ms"
                             : "wait without end");
    // A wait that times out has taken its time on the clock.
    const auto timedOut = [&](std::chrono::milliseconds after) {
      if (!timeout) {
        ADD_FAILURE() << "a wait without end timed out";
      }
      now_ += timeout.value_or(std::chrono::milliseconds::zero()) + after;
      return Wake::Timeout;
    };
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (!signals_.empty()) {
          const Wake wake = signals_.front();
          signals_.pop_front();
          return wake;
        }
      }
      if (script_.empty()) {
        ADD_FAILURE() << "waited with nothing left in the script";
        return Wake::Stop;
      }
      const Step step = script_.front();
      script_.pop_front();
      switch (step) {
        case Step::Timeout:
          return timedOut(std::chrono::milliseconds::zero());
        case Step::Late:
          return timedOut(std::chrono::milliseconds(500));
        case Step::Asleep:
          return timedOut(std::chrono::minutes(1));
        case Step::Stop:
          return Wake::Stop;
        case Step::Serve:
          program_.Serve();
          break;
        case Step::Fail:
          program_.Fail();
          break;
        case Step::WaitFails:
          return model::Fail("WaitForMultipleObjects: the handle is invalid");
      }
    }
  }

  bool ScriptUsedUp() const { return script_.empty(); }

  // The clock of the life: it moves only as waits time out.
  os::SteadyTime Time() {
    return {[this] { return now_; },
            [](std::stop_token, std::chrono::steady_clock::duration) {
              ADD_FAILURE() << "the life slept instead of waiting on the manager";
            }};
  }
  std::chrono::steady_clock::duration Elapsed() const { return now_ - kStart; }

  std::vector<std::string>& events;
  std::optional<State> failReport;
  ServiceLife* life = nullptr;

 private:
  std::deque<Step> script_;
  FakeProgram& program_;
  std::mutex mutex_;
  std::deque<Wake> signals_;
  static constexpr std::chrono::steady_clock::time_point kStart{std::chrono::hours(1)};
  std::chrono::steady_clock::time_point now_ = kStart;
};

struct Case {
  std::string what;
  std::vector<Step> script;
  std::vector<std::string> events;  // after the first report and Start
  std::string end;
  // The program's and the manager's failures.
  model::Status start = {};
  model::Status stop = {};
  bool failInStart = false;
  std::optional<State> failReport = std::nullopt;
};

// Lives `c` on a fake program and manager; returns how long it took on the clock.
std::chrono::steady_clock::duration Live(const Case& c) {
  std::vector<std::string> events;  // the program's and the manager's, in order
  FakeProgram program;
  program.events = &events;
  program.startResult = c.start;
  program.stopResult = c.stop;
  program.failInStart = c.failInStart;
  ScriptedManager manager(c.script, program, events);
  manager.failReport = c.failReport;
  ServiceLife life(program, manager, manager.Time());
  manager.life = &life;

  const auto end = life.Live();

  std::vector<std::string> expected = {"START_PENDING stop 1 3000", "Start"};
  expected.insert(expected.end(), c.events.begin(), c.events.end());
  EXPECT_THAT(events, ElementsAreArray(expected));
  EXPECT_EQ(Describe(end), c.end);
  EXPECT_EQ(Describe(life.Outcome()), c.end);
  EXPECT_TRUE(manager.ScriptUsedUp());
  return manager.Elapsed();
}

TEST(ServiceLifeTest, ReportsStartingUntilTheProgramServesAndStopsOnEitherSide) {
  using enum Step;

  const std::string failed = "event log: " + kFailure.message;
  const Case cases[] = {
      {"serves at once, then is stopped",
       {Serve, Stop},
       {"wait 1000 ms", "RUNNING stop 0 0", "wait without end", "STOP_PENDING 1 10000", "Stop",
        "STOPPED 0 (stopped)"},
       "stopped"},
      {"starts slowly: the report again, with the next checkpoint, at each interval",
       {Timeout, Timeout, Serve, Stop},
       {"wait 1000 ms", "START_PENDING stop 2 3000", "wait 1000 ms", "START_PENDING stop 3 3000",
        "wait 1000 ms", "RUNNING stop 0 0", "wait without end", "STOP_PENDING 1 10000", "Stop",
        "STOPPED 0 (stopped)"},
       "stopped"},
      {"stopped while it starts",
       {Timeout, Stop},
       {"wait 1000 ms", "START_PENDING stop 2 3000", "wait 1000 ms", "STOP_PENDING 1 10000", "Stop",
        "STOPPED 0 (stopped)"},
       "stopped"},
      {"cannot start: the reason goes to the event log before STOPPED, without Stop",
       {Timeout, Fail},
       {"wait 1000 ms", "START_PENDING stop 2 3000", "wait 1000 ms", failed, "STOPPED 5 (failed)"},
       "failed"},
      {"fails before its Start has returned",
       {},
       {"wait 1000 ms", failed, "STOPPED 5 (failed)"},
       "failed",
       {},
       {},
       true},
      {"stops serving",
       {Serve, Fail},
       {"wait 1000 ms", "RUNNING stop 0 0", "wait without end", failed, "STOPPED 5 (failed)"},
       "failed"},
      {"a start that fails: code 1, the error for the host to log",
       {},
       {"STOPPED 1 (error: CreateThread: no memory)"},
       "error: CreateThread: no memory",
       model::Fail("CreateThread: no memory")},
      {"a stop that fails: code 2, the error for the host to log",
       {Serve, Stop},
       {"wait 1000 ms", "RUNNING stop 0 0", "wait without end", "STOP_PENDING 1 10000", "Stop",
        "STOPPED 2 (error: handler busy)"},
       "error: handler busy",
       {},
       model::Fail("handler busy")},
      {"a wait that fails stops the program, which nothing could stop any more",
       {Serve, WaitFails},
       {"wait 1000 ms", "RUNNING stop 0 0", "wait without end", "STOP_PENDING 1 10000", "Stop",
        "STOPPED 0 (error: WaitForMultipleObjects: the handle is invalid)"},
       "error: WaitForMultipleObjects: the handle is invalid"},
      {"a report the manager refuses: the run goes on, and ends with it",
       {Serve, Stop},
       {"wait 1000 ms", "RUNNING stop 0 0", "wait without end", "STOP_PENDING 1 10000", "Stop",
        "STOPPED 0 (error: SetServiceStatus: the handle is invalid)"},
       "error: SetServiceStatus: the handle is invalid",
       {},
       {},
       false,
       State::Running},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Live(c);
  }
}

// The reports of a start that goes on: from checkpoint `first` to `last`,
// each after a wait of the report interval.
std::vector<std::string> Pending(int first, int last) {
  std::vector<std::string> events;
  for (int checkPoint = first; checkPoint <= last; ++checkPoint) {
    events.push_back("wait 1000 ms");
    events.push_back("START_PENDING stop " + std::to_string(checkPoint) + " 3000");
  }
  return events;
}

template <typename T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A start that hangs ends on the clock, however many reports it took, and
// not a moment before the limit.
TEST(ServiceLifeTest, AStartThatDoesNotServeWithinTheLimitStops) {
  using enum Step;
  using namespace std::chrono_literals;
  const std::string hung =
      "STOPPED 8 (error: the service did not start within 30 s: its log tells how far the start "
      "got)";
  const std::vector<Step> halfAMinute(29, Timeout);  // 29 s on the clock
  struct LimitCase {
    Case life;
    std::chrono::steady_clock::duration elapsed;
  };
  const LimitCase cases[] = {
      {{"never serves: STOPPED at the limit with its own code, without Stop",
        halfAMinute + std::vector{Timeout},
        Pending(2, 30) + std::vector<std::string>{"wait 1000 ms", hung},
        "error: the service did not start within 30 s: its log tells how far the start got"},
       30s},
      {{"serves in the last second: no limit once it serves",
        halfAMinute + std::vector{Serve, Stop},
        Pending(2, 30) + std::vector<std::string>{"wait 1000 ms", "RUNNING stop 0 0",
                                                  "wait without end", "STOP_PENDING 1 10000",
                                                  "Stop", "STOPPED 0 (stopped)"},
        "stopped"},
       29s},
      {{"woken late: the last wait is only what is left",
        std::vector{Late} + std::vector<Step>(28, Timeout) + std::vector{Timeout},
        std::vector<std::string>{"wait 1000 ms", "START_PENDING stop 2 3000"} + Pending(3, 30) +
            std::vector<std::string>{"wait 500 ms", hung},
        "error: the service did not start within 30 s: its log tells how far the start got"},
       30s},
      {{"the machine slept past the limit: stopped at the next wake, without a report",
        {Timeout, Asleep},
        {"wait 1000 ms", "START_PENDING stop 2 3000", "wait 1000 ms", hung},
        "error: the service did not start within 30 s: its log tells how far the start got"},
       62s},
      {{"stopped just before the limit", halfAMinute + std::vector{Stop},
        Pending(2, 30) + std::vector<std::string>{"wait 1000 ms", "STOP_PENDING 1 10000", "Stop",
                                                  "STOPPED 0 (stopped)"},
        "stopped"},
       29s},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.life.what);
    EXPECT_EQ(Live(c.life), c.elapsed);
  }
}

// The numbers that administrators' monitoring reads stay as documented.
TEST(ServiceLifeTest, EachCauseOfAFailedStartHasItsExitCode) {
  using enum model::StartCause;
  EXPECT_EQ(ExitCodeOf(Configuration), 3u);
  EXPECT_EQ(ExitCodeOf(LogFile), 4u);
  EXPECT_EQ(ExitCodeOf(WebFront), 5u);
  EXPECT_EQ(ExitCodeOf(Certificate), 6u);
  EXPECT_EQ(kStartFailedExitCode, 1u);
  EXPECT_EQ(kStopFailedExitCode, 2u);
  EXPECT_EQ(kCommandLineExitCode, 7u);
  EXPECT_EQ(kStartTimeoutExitCode, 8u);
}

}  // namespace
}  // namespace tavro::windows_service::wrapper

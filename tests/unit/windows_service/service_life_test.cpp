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
          return Wake::Timeout;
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

  std::vector<std::string>& events;
  std::optional<State> failReport;
  ServiceLife* life = nullptr;

 private:
  std::deque<Step> script_;
  FakeProgram& program_;
  std::mutex mutex_;
  std::deque<Wake> signals_;
};

TEST(ServiceLifeTest, ReportsStartingUntilTheProgramServesAndStopsOnEitherSide) {
  using enum Step;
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
    std::vector<std::string> events;  // the program's and the manager's, in order
    FakeProgram program;
    program.events = &events;
    program.startResult = c.start;
    program.stopResult = c.stop;
    program.failInStart = c.failInStart;
    ScriptedManager manager(c.script, program, events);
    manager.failReport = c.failReport;
    ServiceLife life(program, manager);
    manager.life = &life;

    const auto end = life.Live();

    std::vector<std::string> expected = {"START_PENDING stop 1 3000", "Start"};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    EXPECT_THAT(events, ElementsAreArray(expected));
    EXPECT_EQ(Describe(end), c.end);
    EXPECT_EQ(Describe(life.Outcome()), c.end);
    EXPECT_TRUE(manager.ScriptUsedUp());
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
}

}  // namespace
}  // namespace tavro::windows_service::wrapper

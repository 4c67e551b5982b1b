#include "windows_service/service_life.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "windows_service/exit_codes.hpp"

namespace tavro::windows_service::wrapper {

model::Result<RunEnd> ServiceLife::Live() {
  const auto startDeadline = time_.now() + kStartLimit;
  report(State::StartPending);
  auto started = program_.Start([this] { manager_.Signal(Wake::Serving); },
                                [this](Failure failure) {
                                  {
                                    std::lock_guard lock(mutex_);
                                    failure_ = std::move(failure);
                                  }
                                  manager_.Signal(Wake::Failed);
                                });
  if (!started) {
    return end(fail(started.error()), kStartFailedExitCode);
  }
  bool serving = false;
  while (true) {
    // Once it serves there is nothing to report until a control or a failure.
    std::optional<std::chrono::milliseconds> timeout;
    if (!serving) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(startDeadline - time_.now());
      if (left <= std::chrono::milliseconds::zero()) {
        return end(fail(model::Error{"the service did not start within " +
                                     std::to_string(kStartLimit.count()) +
                                     " s: its log tells how far the start got"}),
                   kStartTimeoutExitCode);
      }
      timeout = std::min(kStartReportInterval, left);
    }
    const auto wake = manager_.Wait(timeout);
    if (!wake) {
      (void)fail(wake.error());
      break;
    }
    if (*wake == Wake::Stop) {
      break;
    }
    if (*wake == Wake::Failed) {
      Failure failure;
      {
        std::lock_guard lock(mutex_);
        failure = failure_.value_or(Failure{});
      }
      // Before STOPPED, after which the manager may end the process.
      manager_.LogError(failure.message);
      return end(result_ ? model::Result<RunEnd>(RunEnd::Failed) : fail(result_.error()),
                 failure.exitCode);
    }
    if (*wake == Wake::Serving && !serving) {
      serving = true;
      report(State::Running);
    } else if (*wake == Wake::Timeout && !serving && time_.now() < startDeadline) {
      report(State::StartPending);
    }
  }
  report(State::StopPending);
  if (auto stopped = program_.Stop(); !stopped) {
    return end(fail(stopped.error()), kStopFailedExitCode);
  }
  return end(result_ ? model::Result<RunEnd>(RunEnd::Stopped) : fail(result_.error()), 0);
}

model::Result<RunEnd> ServiceLife::Outcome() {
  std::lock_guard lock(mutex_);
  return outcome_;
}

void ServiceLife::report(State state) {
  const bool pending = state == State::StartPending || state == State::StopPending;
  checkPoint_ = !pending ? 0 : state == last_ ? checkPoint_ + 1 : 1;
  last_ = state;
  StatusReport status;
  status.state = state;
  status.acceptsStop = state == State::StartPending || state == State::Running;
  status.checkPoint = checkPoint_;
  status.waitHintMs = state == State::StartPending  ? kStartWaitHintMs
                      : state == State::StopPending ? kStopWaitHintMs
                                                    : 0;
  if (auto sent = manager_.Report(status); !sent) {
    (void)fail(sent.error());
  }
}

model::Result<RunEnd> ServiceLife::end(model::Result<RunEnd> outcome, std::uint32_t exitCode) {
  {
    std::lock_guard lock(mutex_);
    outcome_ = outcome;
  }
  last_ = State::Stopped;
  checkPoint_ = 0;
  StatusReport status;
  status.state = State::Stopped;
  status.exitCode = exitCode;
  // Returns only once heard (see Manager::Report).
  (void)manager_.Report(status);
  return outcome;
}

std::unexpected<model::Error> ServiceLife::fail(const model::Error& error) {
  if (result_) {
    result_ = std::unexpected(error);
  }
  return std::unexpected(result_.error());
}

}  // namespace tavro::windows_service::wrapper

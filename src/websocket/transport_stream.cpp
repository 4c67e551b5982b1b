#include "websocket/transport_stream.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/beast/core/string.hpp>

namespace tavro::websocket {
namespace {

struct WatchdogState {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t nextTicket = 1;
  // ticket -> (deadline, transport)
  std::map<std::uint64_t, std::pair<std::chrono::steady_clock::time_point, webserver::Transport*>>
      armed;
  bool running = false;
  // The deadline the watchdog sleeps until (max: none). An Arm wakes it only
  // for an earlier one, so a stream of sends does not wake it for each send.
  std::chrono::steady_clock::time_point sleepsUntil = std::chrono::steady_clock::time_point::max();
};

WatchdogState& State() {
  static WatchdogState* const state = new WatchdogState();  // lives as long as the process
  return *state;
}

}  // namespace

WriteWatchdog& WriteWatchdog::Instance() {
  static WriteWatchdog* const watchdog = new WriteWatchdog();
  return *watchdog;
}

std::uint64_t WriteWatchdog::Arm(webserver::Transport& transport,
                                 std::chrono::steady_clock::duration limit) {
  WatchdogState& state = State();
  std::lock_guard lock(state.mutex);
  if (!state.running) {
    state.running = true;
    std::thread([this] { Run(); }).detach();
  }
  const std::uint64_t ticket = state.nextTicket++;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  state.armed[ticket] = {deadline, &transport};
  if (deadline < state.sleepsUntil) {
    state.changed.notify_all();
  }
  return ticket;
}

void WriteWatchdog::Disarm(std::uint64_t ticket) {
  WatchdogState& state = State();
  std::lock_guard lock(state.mutex);
  state.armed.erase(ticket);
}

void WriteWatchdog::Run() {
  WatchdogState& state = State();
  std::unique_lock lock(state.mutex);
  while (true) {
    if (state.armed.empty()) {
      state.sleepsUntil = std::chrono::steady_clock::time_point::max();
      state.changed.wait(lock);
      continue;
    }
    auto earliest = state.armed.begin();
    for (auto it = state.armed.begin(); it != state.armed.end(); ++it) {
      if (it->second.first < earliest->second.first) {
        earliest = it;
      }
    }
    if (std::chrono::steady_clock::now() >= earliest->second.first) {
      // Under the lock, so Disarm cannot return while the transport is touched.
      earliest->second.second->Shutdown();
      state.armed.erase(earliest);
      continue;
    }
    // A copy: the entry may be gone by the time the wait ends.
    const auto deadline = earliest->second.first;
    state.sleepsUntil = deadline;
    state.changed.wait_until(lock, deadline);
  }
}

TransportStream::executor_type TransportStream::get_executor() noexcept {
  // Only synchronous operations run on this stream; the executor is nominal.
  static boost::asio::io_context* const io = new boost::asio::io_context();
  return io->get_executor();
}

void TransportStream::WriteAnswer(boost::system::error_code& ec) {
  const std::size_t end = head_.find("\r\n\r\n") + 2;
  std::string answer;
  std::string accept;
  std::size_t line = 0;
  while (line < end) {
    const std::size_t next = head_.find("\r\n", line) + 2;
    const std::string_view text(head_.data() + line, next - line);
    constexpr std::string_view kAccept = "Sec-WebSocket-Accept:";
    if (text.size() > kAccept.size() &&
        boost::beast::iequals(text.substr(0, kAccept.size()), kAccept)) {
      accept = text.substr(kAccept.size());
    }
    if (!(text.size() > 7 && boost::beast::iequals(text.substr(0, 7), "Server:"))) {
      answer.append(text);
    }
    line = next;
  }
  if (head_.starts_with("HTTP/1.1 101 ")) {
    // The acceptance, exactly: the status line and the three upgrade headers.
    const std::size_t first = accept.find_first_not_of(' ');
    answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept.substr(first == std::string::npos ? accept.size() : first);
  }
  answer.append(head_, end, std::string::npos);
  std::size_t done = 0;
  while (done < answer.size() && !ec) {
    done +=
        transport_.WriteSome(boost::asio::buffer(answer.data() + done, answer.size() - done), ec);
  }
  head_.clear();
}

void teardown(boost::beast::role_type, TransportStream& stream, boost::system::error_code& ec) {
  stream.transport().Shutdown();
  ec = {};
}

}  // namespace tavro::websocket

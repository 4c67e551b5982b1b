#include "support/log_capture.hpp"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "log/log.hpp"

namespace tavro::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    entries_.emplace_back(formatted.data(), formatted.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> entries_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  log::SetSink(sink_);
}

LogCapture::~LogCapture() {
  log::SetSink(log::MakeStderrSink());
}

std::vector<std::string> LogCapture::Entries() const {
  return sink_->Entries();
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> messages;
  for (const std::string& entry : sink_->Entries()) {
    std::string message = entry.substr(std::string("YYYY/MM/DD HH:MM:SS ").size());
    message.pop_back();  // the line break every entry ends with
    messages.push_back(std::move(message));
  }
  return messages;
}

}  // namespace tavro::testing

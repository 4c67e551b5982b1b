#pragma once

// card_reader_console (or another program with a card reader) on a pcscd of
// the test's own with two virtual readers: the fixture of the card tests.
// The including test defines TAVRO_CARD_DIR, TAVRO_VIRTUAL_CARD_PATH and
// TAVRO_CARD_READER_CONSOLE_PATH.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/pcscd.hpp"
#include "support/poll.hpp"
#include "support/service_under_test.hpp"
#include "support/temp_dir.hpp"

namespace tavro {

using testing::PrivatePcscd;

inline std::string CardFile(const std::string& name) {
  return (std::filesystem::path(TAVRO_CARD_DIR) / name).string();
}

// The two virtual readers' entries, and the scanner's when `scanner`.
inline std::string Readers(bool first, bool second, bool scanner = false) {
  return R"([{"name":")" + PrivatePcscd::ReaderName(0) + R"(","card":)" +
         (first ? "true" : "false") + R"(},{"name":")" + PrivatePcscd::ReaderName(1) +
         R"(","card":)" + (second ? "true" : "false") + "}" +
         (scanner ? R"(,{"name":"scanner","card":true})" : "") + "]";
}

// card_reader_console on a pcscd of the test's own with two virtual readers.
class CardReaderConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = PrivatePcscd::Unavailable(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    ASSERT_TRUE(pcscd_.Start()) << pcscd_.Log();
    cards_ = std::make_unique<testing::VirtualCardTool>(TAVRO_VIRTUAL_CARD_PATH, pcscd_);
  }

  // No card ever saw one read's commands broken into by another's.
  void TearDown() override {
    if (cards_) {
      const auto whole = cards_->Sequence();
      EXPECT_TRUE(whole) << whole.error().message << "\n" << cards_->Stderr();
    }
  }

  // `server`: further members of the "server" section.
  void StartConsole(const std::string& server = "") {
    StartProgram(TAVRO_CARD_READER_CONSOLE_PATH, server, "");
  }

  // `program` on the private pcscd, with a serial port (may be empty).
  void StartProgram(const std::string& program, const std::string& server,
                    const std::string& serialPort) {
    const auto started =
        console_.Start({.program = program,
                        .server = server,
                        .sections = R"("device": {"serial_port": ")" + serialPort + R"("})",
                        .env = pcscd_.Environment()});
    ASSERT_TRUE(started) << started.error().message;
  }

  std::uint16_t Port() const { return console_.Port(); }

  void Insert(int reader, const std::string& card, const std::string& options = "") {
    ASSERT_TRUE(cards_->Insert(reader, card == "unknown" ? card : CardFile(card), options));
  }

  // The status line and the body of the answer on `path`.
  std::pair<std::string, std::string> Get(const std::string& path) {
    const std::string answer = testing::GetAnswer(Port(), path);
    return {answer.substr(0, answer.find("\r\n")), testing::ResponseBody(answer)};
  }

  // Polls `path` until its body is `body`: pcscd notices an inserted or
  // removed card on its own time. The last body seen.
  std::string WaitFor(const std::string& path, const std::string& body,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string last;
    testing::PollUntil(
        [&] {
          last = Get(path).second;
          return last == body;
        },
        timeout, std::chrono::milliseconds(50));
    return last;
  }

  PrivatePcscd pcscd_;
  std::unique_ptr<testing::VirtualCardTool> cards_;
  testing::ServiceUnderTest console_{TAVRO_CARD_READER_CONSOLE_PATH};
  const testing::TempDir& dir_ = console_.Dir();
};

}  // namespace tavro

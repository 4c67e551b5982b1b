#include "log/log.hpp"

#include <atomic>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace tavro::log {
namespace {

using ::testing::ElementsAre;

std::tm Time(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(FormatEntryTest, DatesTheMessageAndEndsItWithOneLineBreak) {
  struct Case {
    std::tm time;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {Time(2024, 3, 5, 7, 8, 9), "hello", "2024/03/05 07:08:09 hello\n"},
      {Time(1999, 12, 31, 23, 59, 59), "ends\n", "1999/12/31 23:59:59 ends\n"},
      {Time(2030, 1, 1, 0, 0, 0), "", "2030/01/01 00:00:00 \n"},
      // A leap second, and a year of fewer than four digits.
      {Time(2016, 12, 31, 23, 59, 60), "leap", "2016/12/31 23:59:60 leap\n"},
      {Time(999, 1, 2, 3, 4, 5), "old", "0999/01/02 03:04:05 old\n"},
      // Later lines of a multi-line message carry no date.
      {Time(2024, 10, 25, 12, 0, 0), "Config: \nServer config: x",
       "2024/10/25 12:00:00 Config: \nServer config: x\n"},
      {Time(2024, 10, 25, 12, 0, 0), "crlf\r\n", "2024/10/25 12:00:00 crlf\r\n"},
      {Time(2024, 10, 25, 12, 0, 0), "cr\r", "2024/10/25 12:00:00 cr\r\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    FormatEntry(c.time, c.message, line);
    EXPECT_EQ(line, c.line);
  }
}

TEST(LogTest, PrintsMessagesVerbatimWithTheLocalTime) {
  testing::LogCapture capture;
  Print("100% {} %v %q");
  Printf("Decode error: {}", Quote("bad\x01"));
  const auto entries = capture.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(std::regex_match(entries[0],
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 100% \{\} %v %q\n)")))
      << entries[0];
  EXPECT_THAT(capture.Messages(), ElementsAre("100% {} %v %q", R"(Decode error: "bad\x01")"));
}

TEST(LogTest, EntriesFromManyThreadsStayWhole) {
  testing::LogCapture capture;
  const std::string payload(300, 'x');
  // Joined however the test ends.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Print("thread " + std::to_string(t) + " " + payload);
      }
    });
  }
  threads.clear();  // joins them
  const auto messages = capture.Messages();
  ASSERT_EQ(messages.size(), 8u * 200u);
  for (const std::string& message : messages) {
    ASSERT_TRUE(std::regex_match(message, std::regex("thread [0-7] x{300}"))) << message;
  }
}

// A destination replaced while threads write (a test's capture, the log
// file at start-up): each entry lands whole in the old one or the new one.
TEST(LogTest, ADestinationReplacedWhileThreadsWriteLosesNoEntry) {
  std::vector<std::unique_ptr<testing::LogCapture>> captures;
  captures.push_back(std::make_unique<testing::LogCapture>());
  std::atomic<int> writing{4};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        Print("entry");
      }
      --writing;
    });
  }
  // Each capture sends the log to itself while it lives; the last one stays
  // until the writers are done.
  while (writing > 0 && captures.size() < 200) {
    captures.push_back(std::make_unique<testing::LogCapture>());
  }
  threads.clear();  // joins them
  std::size_t entries = 0;
  for (const auto& capture : captures) {
    for (const std::string& message : capture->Messages()) {
      ASSERT_EQ(message, "entry");
      ++entries;
    }
  }
  EXPECT_EQ(entries, 4u * 2000u);
  // Released last first, so that the log goes back to standard error.
  while (!captures.empty()) {
    captures.pop_back();
  }
}

struct NoisyDestructor {
  ~NoisyDestructor() { std::fputs("destructor ran\n", stderr); }
};

TEST(LogDeathTest, FatalWritesTheEntryAndExitsWithStatusOneWithoutCleanUp) {
  EXPECT_EXIT(
      {
        static NoisyDestructor staticObject;
        NoisyDestructor localObject;
        Fatal("Web server run error: boom");
      },
      ::testing::ExitedWithCode(1),
      // Death-test patterns are POSIX extended regular expressions.
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Web server run error: boom\n$");
}

}  // namespace
}  // namespace tavro::log

#include "log/backups.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavro::log {
namespace {

using namespace std::chrono;
using ::testing::UnorderedElementsAreArray;

// 2026-12-15 12:00:00.000 UTC.
const system_clock::time_point kNow = sys_days{2026y / 12 / 15} + 12h;

std::string backup(milliseconds before, std::string_view suffix = ".log") {
  const auto name = BackupPath("extension.log", kNow - before).filename().string();
  return name.substr(0, name.size() - 4) + std::string(suffix);
}

TEST(BackupsToRemoveTest, KeepsTheNewestWithinCountAndAge) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::int32_t maxBackups;
    std::int32_t maxAgeDays;
    std::vector<std::string> removed;
  };
  const std::string day1 = backup(24h), day2 = backup(48h), day3 = backup(72h);
  const Case cases[] = {
      {"no limits", {day1, day2, day3}, 0, 0, {}},
      {"by count, newest kept", {day3, day1, day2}, 2, 0, {day3}},
      {"by count, a name and its .gz are one",
       {day1, backup(24h, ".log.gz"), day2, day3},
       2,
       0,
       {day3}},
      {"by age, older than the limit", {day1, day2, day3}, 0, 2, {day3}},
      {"by age, exactly the limit stays", {backup(48h)}, 0, 2, {}},
      {"by age, a millisecond past it goes", {backup(48h + 1ms)}, 0, 2, {backup(48h + 1ms)}},
      {"both, each counts", {day1, day2, day3, backup(96h)}, 3, 2, {day3, backup(96h)}},
      // Named while the clock ran an hour ahead: older than every backup since.
      {"a stamp ahead of now counts as oldest", {backup(-1h), day1}, 1, 0, {backup(-1h)}},
      {"what is not a backup of the file stays",
       {"extension.log", "other-2026-12-14T12-00-00.000.log",
        "extension-2026-13-01T00-00-00.000.log", "notes.txt", day1},
       1,
       1,
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(BackupsToRemove("logs/extension.log", c.files, c.maxBackups, c.maxAgeDays, kNow),
                UnorderedElementsAreArray(c.removed))
        << c.name;
  }
}

}  // namespace
}  // namespace tavro::log

#include "log/rotating_file_sink.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "support/temp_dir.hpp"

namespace tavro::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kKiB = 1024;

constexpr system_clock::time_point kNow =
    std::chrono::sys_days{2024y / std::chrono::March / 5} + 7h + 8min + 9s + 12ms;

// A clock the test moves by hand. Atomic, because background clean-up reads
// it from its own thread.
class FakeClock {
 public:
  explicit FakeClock(system_clock::time_point now) : now_(now) {}
  WallClock AsWallClock() {
    return [this] { return now_.load(); };
  }
  void Advance(system_clock::duration by) { now_ = now_.load() + by; }

 private:
  std::atomic<system_clock::time_point> now_;
};

// umask is process-wide: put it back so later tests see the usual one.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

std::string BackupName(const fs::path& file, system_clock::time_point time) {
  return BackupPath(file, time).filename().string();
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

fs::perms Mode(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::mask;
}

// One fill character an entry tells the entries apart in a file's content.
std::string Entry(std::size_t size, char fill) {
  return std::string(size, fill);
}

// Contents of near a MiB compare as runs of one character ("614400*a 9*n"),
// so a failure prints a line instead of megabytes.
std::string Runs(std::string_view content) {
  std::string runs;
  for (std::size_t at = 0; at < content.size();) {
    const std::size_t end = std::min(content.find_first_not_of(content[at], at), content.size());
    if (!runs.empty()) {
      runs.push_back(' ');
    }
    runs += std::to_string(end - at) + "*" + content[at];
    at = end;
  }
  return runs;
}

std::string FileRuns(const fs::path& path) {
  return Runs(ReadFile(path));
}

TEST(BackupPathTest, NamesTheBackupBesideTheFileWithItsUtcTime) {
  struct Case {
    fs::path file;
    system_clock::time_point time;
    fs::path want;
  };
  const Case cases[] = {
      {"logs/service.log", kNow, "logs/service-2024-03-05T07-08-09.012.log"},
      {"journal", kNow, "journal-2024-03-05T07-08-09.012"},
      // Only the file's own name has an extension, never its directory's.
      {"logs.d/journal", kNow, "logs.d/journal-2024-03-05T07-08-09.012"},
      // The extension starts at the last point.
      {"logs/archive.tar.gz", kNow, "logs/archive.tar-2024-03-05T07-08-09.012.gz"},
      {"service.log", std::chrono::sys_days{2024y / 1 / 2} + 3h + 4min + 5s + 6ms,
       "service-2024-01-02T03-04-05.006.log"},
      {"service.log", std::chrono::sys_days{2025y / 9 / 8}, "service-2025-09-08T00-00-00.000.log"},
      // Truncated, never rounded: rounding would carry into the next year.
      {"service.log", std::chrono::sys_days{2023y / 12 / 31} + 23h + 59min + 59s + 999999us,
       "service-2023-12-31T23-59-59.999.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.string());
    const fs::path got = BackupPath(c.file, c.time);
    EXPECT_EQ(got, c.want);
    // Clean-up must recognise every name rotation makes.
    EXPECT_EQ(BackupTime(c.file, got.filename().string()),
              std::chrono::floor<std::chrono::milliseconds>(c.time));
  }
}

TEST(BackupTimeTest, ReadsOnlyValidStampsOfTheFilesOwnBackups) {
  constexpr BackupTimePoint kStamp =
      std::chrono::sys_days{2024y / std::chrono::March / 5} + 7h + 8min + 9s + 12ms;
  constexpr BackupTimePoint kLeapDay = std::chrono::sys_days{2024y / std::chrono::February / 29};
  struct Case {
    const char* file;
    const char* name;
    std::optional<BackupTimePoint> want;
  };
  const Case cases[] = {
      {"logs/service.log", "service-2024-03-05T07-08-09.012.log", kStamp},
      {"logs/service.log", "service-2024-03-05T07-08-09.012.log.gz", kStamp},
      {"logs/service.log", "service-2024-02-29T00-00-00.000.log", kLeapDay},
      {"logs/service.log", "service-2023-02-29T00-00-00.000.log", std::nullopt},
      {"logs/service.log", "service-2024-13-05T07-08-09.012.log", std::nullopt},
      {"logs/service.log", "service-2024-00-05T07-08-09.012.log", std::nullopt},
      {"logs/service.log", "service-2024-04-31T07-08-09.012.log", std::nullopt},
      {"logs/service.log", "service-2024-03-00T07-08-09.012.log", std::nullopt},
      {"logs/service.log", "service-2024-03-05T24-08-09.012.log", std::nullopt},
      {"logs/service.log", "service-2024-03-05T07-60-09.012.log", std::nullopt},
      {"logs/service.log", "service-2024-03-05T07-08-60.012.log", std::nullopt},
      {"logs/service.log", "service-2024-03-05T07-08-09.01.log", std::nullopt},
      {"logs/service.log", "service-2024-3-05T07-08-09.012.log", std::nullopt},
      {"logs/service.log", "service-24-03-05T07-08-09.012.log", std::nullopt},
      {"logs/service.log", "service-2024-03-05T07-08-09.0123.log", std::nullopt},
      {"logs/service.log", "service-2024-03-05 07-08-09.012.log", std::nullopt},
      {"logs/service.log", "service-2024-03-05T07:08:09.012.log", std::nullopt},
      {"logs/service.log", "service-+024-03-05T07-08-09.012.log", std::nullopt},
      {"logs/service.log", "other-2024-03-05T07-08-09.012.log", std::nullopt},
      {"logs/service.log", "xservice-2024-03-05T07-08-09.012.log", std::nullopt},
      {"logs/service.log", "service-2024-03-05T07-08-09.012.txt", std::nullopt},
      {"logs/service.log", "service-2024-03-05T07-08-09.012", std::nullopt},
      {"logs/service.log", "service-2024-03-05T07-08-09.012.log.zip", std::nullopt},
      {"logs/service.log", "service-2024-03-05T07-08-09.012.log.gz.gz", std::nullopt},
      {"logs/service.log", "service.log", std::nullopt},
      {"journal", "journal-2024-03-05T07-08-09.012", kStamp},
      {"journal", "journal-2024-03-05T07-08-09.012.gz", kStamp},
      {"journal", "journal-2024-03-05T07-08-09.012.log", std::nullopt},
      // Long enough that the compressed suffix no longer fits in a short string.
      {"trace.verbose-journal", "trace-2024-03-05T07-08-09.012.verbose-journal", kStamp},
      {"trace.verbose-journal", "trace-2024-03-05T07-08-09.012.verbose-journal.gz", kStamp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " / " + c.name);
    EXPECT_EQ(BackupTime(c.file, c.name), c.want);
  }
}

class RotatingFileSinkTest : public ::testing::Test {
 protected:
  RotatingFileSinkTest() { fs::create_directory(logDir_); }

  RotationSettings Settings(std::int32_t maxBackups = 0, std::int32_t maxAgeDays = 0) const {
    return {.file = log_, .maxSizeMiB = 1, .maxBackups = maxBackups, .maxAgeDays = maxAgeDays};
  }

  std::unique_ptr<RotatingFileSink> MakeSink(const RotationSettings& settings) {
    return std::make_unique<RotatingFileSink>(settings, clock_.AsWallClock(),
                                              RotatingFileSink::Cleanup::Inline);
  }

  std::string Backup(system_clock::time_point time) const { return BackupName(log_, time); }

  TempDir dir_;
  const fs::path logDir_ = dir_ / "logs";
  const fs::path log_ = logDir_ / "service.log";
  FakeClock clock_{kNow};
};

TEST_F(RotatingFileSinkTest, OpensAtTheFirstEntryAndAppendsToAnExistingFile) {
  WriteFile(log_, "earlier\n");
  auto sink = MakeSink(Settings());
  EXPECT_EQ(ReadFile(log_), "earlier\n");

  ASSERT_TRUE(sink->Write("first\n"));
  ASSERT_TRUE(sink->Write("second\n"));

  EXPECT_EQ(ReadFile(log_), "earlier\nfirst\nsecond\n");
  EXPECT_EQ(Names(logDir_), std::set<std::string>{"service.log"});
}

TEST_F(RotatingFileSinkTest, DoesNotCreateTheFileBeforeTheFirstEntry) {
  auto sink = MakeSink(Settings());
  EXPECT_FALSE(fs::exists(log_));
  ASSERT_TRUE(sink->Write("first\n"));
  EXPECT_EQ(ReadFile(log_), "first\n");
}

// At the first entry the file rotates once the entry reaches the maximum;
// later, only once it would pass it.
// At the first entry an existing file rotates when the entry would reach the
// maximum; later, only when an entry would pass it.
TEST_F(RotatingFileSinkTest, RotatesWhenTheNextEntryWouldFillTheFile) {
  struct Case {
    const char* name;
    bool firstIsOldFile;  // the first content was in the file before the sink opened it
    std::size_t first;
    std::size_t second;
    bool rotates;
  };
  const Case cases[] = {
      {"old file, one byte short", true, kMiB - 10, 9, false},
      {"old file, reaching the maximum", true, kMiB - 10, 10, true},
      {"old file, passing the maximum", true, kMiB - 10, 11, true},
      {"later entry exactly reaching the maximum", false, 600 * kKiB, kMiB - 600 * kKiB, false},
      {"later entry one byte past the maximum", false, 600 * kKiB, kMiB - 600 * kKiB + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path log = dir / "service.log";
    const std::string first = Entry(c.first, 'a');
    const std::string second = Entry(c.second, 'b');
    if (c.firstIsOldFile) {
      WriteFile(log, first);
    }
    RotatingFileSink sink({.file = log, .maxSizeMiB = 1, .maxBackups = 0, .maxAgeDays = 0},
                          clock_.AsWallClock(), RotatingFileSink::Cleanup::Inline);
    if (!c.firstIsOldFile) {
      ASSERT_TRUE(sink.Write(first));
    }

    ASSERT_TRUE(sink.Write(second));

    if (c.rotates) {
      EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"service.log", BackupName(log, kNow)}));
      EXPECT_EQ(FileRuns(BackupPath(log, kNow)), Runs(first));
      EXPECT_EQ(FileRuns(log), Runs(second));
    } else {
      EXPECT_EQ(Names(dir.path()), std::set<std::string>{"service.log"});
      EXPECT_EQ(FileRuns(log), Runs(first + second));
    }
  }
}

TEST_F(RotatingFileSinkTest, RotationMovesTheFileAsideAtTheRotationTimeAndStartsAfresh) {
  auto sink = MakeSink(Settings());
  const std::string a = Entry(600 * kKiB, 'a');
  const std::string b = Entry(600 * kKiB, 'b');
  const std::string c = Entry(400 * kKiB, 'c');

  ASSERT_TRUE(sink->Write(a));
  clock_.Advance(90s);
  ASSERT_TRUE(sink->Write(b));
  // The new file counts from zero: 600 KiB + 400 KiB still fits.
  ASSERT_TRUE(sink->Write(c));

  EXPECT_EQ(Names(logDir_), (std::set<std::string>{"service.log", Backup(kNow + 90s)}));
  EXPECT_EQ(FileRuns(logDir_ / Backup(kNow + 90s)), Runs(a));
  EXPECT_EQ(FileRuns(log_), Runs(b + c));
}

// A clock set back (one that ran a day ahead, corrected) names the next
// backups earlier than those made before it was. They hold the newest
// entries: the count limit keeps them, and drops those stamped ahead first.
TEST_F(RotatingFileSinkTest, AfterTheClockIsSetBackTheNewestBackupsAreKept) {
  auto sink = MakeSink(Settings(2));
  const auto write = [&](char fill) { ASSERT_TRUE(sink->Write(Entry(600 * kKiB, fill))); };
  write('a');
  clock_.Advance(1h);
  write('b');  // a goes to the backup of kNow + 1h
  clock_.Advance(1h);
  write('c');  // b to kNow + 2h

  clock_.Advance(-24h);
  write('d');  // c to kNow - 22h, earlier than both
  EXPECT_EQ(Names(logDir_),
            (std::set<std::string>{"service.log", Backup(kNow - 22h), Backup(kNow + 2h)}));
  EXPECT_EQ(FileRuns(logDir_ / Backup(kNow - 22h)), Runs(Entry(600 * kKiB, 'c')));

  clock_.Advance(1h);
  write('e');  // d to kNow - 21h; of those ahead, none is kept now
  EXPECT_EQ(Names(logDir_),
            (std::set<std::string>{"service.log", Backup(kNow - 21h), Backup(kNow - 22h)}));
  EXPECT_EQ(FileRuns(logDir_ / Backup(kNow - 21h)), Runs(Entry(600 * kKiB, 'd')));
  EXPECT_EQ(FileRuns(log_), Runs(Entry(600 * kKiB, 'e')));
}

TEST_F(RotatingFileSinkTest, NewFileKeepsTheModeOfTheOldOne) {
  auto sink = MakeSink(Settings());
  ASSERT_TRUE(sink->Write(Entry(600 * kKiB, 'a')));
  // Not what a new file gets under any usual umask.
  const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read;
  fs::permissions(log_, mode, fs::perm_options::replace);

  ASSERT_TRUE(sink->Write(Entry(600 * kKiB, 'b')));

  ASSERT_TRUE(fs::exists(logDir_ / Backup(kNow)));
  EXPECT_EQ(Mode(log_), mode);
  EXPECT_EQ(FileRuns(log_), Runs(Entry(600 * kKiB, 'b')));
}

TEST_F(RotatingFileSinkTest, RecreatesAVanishedDirectoryWith0755LessTheUmask) {
  struct Case {
    mode_t umask;
    fs::perms want;
  };
  const Case cases[] = {
      {0, static_cast<fs::perms>(0755)},
      {027, static_cast<fs::perms>(0750)},
      {077, static_cast<fs::perms>(0700)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask);
    UmaskGuard umask(c.umask);
    TempDir dir;
    const fs::path top = dir / "var";
    const fs::path log = top / "logs" / "service.log";
    RotatingFileSink sink({.file = log, .maxSizeMiB = 1, .maxBackups = 0, .maxAgeDays = 0},
                          clock_.AsWallClock(), RotatingFileSink::Cleanup::Inline);
    ASSERT_TRUE(sink.Write(Entry(600 * kKiB, 'a')));
    EXPECT_EQ(Mode(top), c.want);
    EXPECT_EQ(Mode(log.parent_path()), c.want);

    fs::remove_all(top);
    ASSERT_TRUE(sink.Write(Entry(600 * kKiB, 'b')));

    EXPECT_EQ(Mode(top), c.want);
    EXPECT_EQ(Mode(log.parent_path()), c.want);
    // Nothing was left to move aside.
    EXPECT_EQ(Names(log.parent_path()), std::set<std::string>{"service.log"});
    EXPECT_EQ(FileRuns(log), Runs(Entry(600 * kKiB, 'b')));
  }
}

TEST_F(RotatingFileSinkTest, RotationsInOneMillisecondNeverOverwriteABackup) {
  // Someone else's file already holds the first name the clock gives.
  WriteFile(logDir_ / Backup(kNow), "taken");
  auto sink = MakeSink(Settings());

  for (const char fill : {'a', 'b', 'c', 'd'}) {
    ASSERT_TRUE(sink->Write(Entry(600 * kKiB, fill)));
  }

  EXPECT_EQ(ReadFile(logDir_ / Backup(kNow)), "taken");
  EXPECT_EQ(FileRuns(logDir_ / Backup(kNow + 1ms)), Runs(Entry(600 * kKiB, 'a')));
  EXPECT_EQ(FileRuns(logDir_ / Backup(kNow + 2ms)), Runs(Entry(600 * kKiB, 'b')));
  EXPECT_EQ(FileRuns(logDir_ / Backup(kNow + 3ms)), Runs(Entry(600 * kKiB, 'c')));
  EXPECT_EQ(FileRuns(log_), Runs(Entry(600 * kKiB, 'd')));
}

TEST_F(RotatingFileSinkTest, RefusesAnEntryLongerThanTheMaximumAndWritesLaterOnes) {
  auto sink = MakeSink(Settings());

  EXPECT_FALSE(sink->Write(Entry(kMiB + 1, 'x')));
  EXPECT_FALSE(fs::exists(log_));

  const std::string full = Entry(kMiB, 'a');
  ASSERT_TRUE(sink->Write(full));
  // Refused with the file open: no rotation and not a byte written either.
  EXPECT_FALSE(sink->Write(Entry(kMiB + 1, 'x')));
  EXPECT_EQ(Names(logDir_), std::set<std::string>{"service.log"});
  EXPECT_EQ(FileRuns(log_), Runs(full));

  ASSERT_TRUE(sink->Write("after\n"));
  EXPECT_EQ(FileRuns(logDir_ / Backup(kNow)), Runs(full));
  EXPECT_EQ(ReadFile(log_), "after\n");
}

TEST_F(RotatingFileSinkTest, NegativeMaximumWritesNothing) {
  RotationSettings settings = Settings();
  settings.maxSizeMiB = -1;
  auto sink = MakeSink(settings);

  EXPECT_FALSE(sink->Write("entry\n"));
  EXPECT_FALSE(sink->Write(""));

  EXPECT_TRUE(Names(logDir_).empty());
}

TEST_F(RotatingFileSinkTest, ReportsAFileItCannotCreateAndRecoversLater) {
  const fs::path blocker = dir_ / "blocker";
  WriteFile(blocker, "not a directory");
  auto sink = MakeSink({.file = blocker / "service.log", .maxSizeMiB = 1});

  EXPECT_FALSE(sink->Write("lost\n"));

  fs::remove(blocker);
  ASSERT_TRUE(sink->Write("kept\n"));
  EXPECT_EQ(ReadFile(blocker / "service.log"), "kept\n");
}

// Someone removes the log folder while the file is open: the next entry
// makes folder and file again, rather than going to a file no one can read.
TEST_F(RotatingFileSinkTest, AFileRemovedWhileOpenIsMadeAgainAtTheNextEntry) {
  auto sink = MakeSink(Settings());
  ASSERT_TRUE(sink->Write("first\n"));
  fs::remove_all(logDir_);
  ASSERT_TRUE(sink->Write("second\n"));
  EXPECT_EQ(ReadFile(log_), "second\n");
  ASSERT_TRUE(sink->Write("third\n"));
  EXPECT_EQ(ReadFile(log_), "second\nthird\n");
}

// Entries that cannot be written are lost, said once on standard error for
// the whole spell, and once more when writing works again.
TEST_F(RotatingFileSinkTest, LostEntriesAreReportedOncePerSpell) {
  const fs::path blocker = dir_ / "blocker";
  WriteFile(blocker, "not a directory");
  auto sink = std::make_shared<RotatingFileSink>(
      RotationSettings{.file = blocker / "service.log", .maxSizeMiB = 1}, clock_.AsWallClock(),
      RotatingFileSink::Cleanup::Inline);
  sink->set_pattern("%v");
  spdlog::logger logger("rotating-file-sink-test", sink);

  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    logger.info("lost");
  }
  fs::remove(blocker);
  logger.info("kept");
  logger.info("kept too");
  const std::string said = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(said, ::testing::MatchesRegex("log: [^\n]*; entries are lost until it works\n"
                                            "log: entries are written again\n"));
  EXPECT_EQ(ReadFile(blocker / "service.log"), "kept\nkept too\n");
}

TEST_F(RotatingFileSinkTest, WritesWhatSpdlogFormats) {
  auto sink = std::make_shared<RotatingFileSink>(Settings(), clock_.AsWallClock(),
                                                 RotatingFileSink::Cleanup::Inline);
  sink->set_pattern("%v");
  spdlog::logger logger("rotating-file-sink-test", sink);

  logger.info("card read");
  logger.info("card removed");

  EXPECT_EQ(ReadFile(log_), "card read\ncard removed\n");
}

// Backups of every age, each present at the first entry, then cleaned up
// under different limits.
TEST_F(RotatingFileSinkTest, CleanupKeepsTheNewestBackupsWithinTheLimits) {
  const std::string day1 = Backup(kNow - 24h);
  const std::string day2 = Backup(kNow - 48h);
  const std::string day10 = Backup(kNow - 240h);
  const std::string day20 = Backup(kNow - 480h);
  const std::set<std::string> all = {
      "service.log", day1, day2, day2 + ".gz", day10 + ".gz", day20,
  };
  struct Case {
    std::int32_t maxBackups;
    std::int32_t maxAgeDays;
    std::set<std::string> want;
  };
  const Case cases[] = {
      // A backup and its compressed copy count as one.
      {2, 0, {"service.log", day1, day2, day2 + ".gz"}},
      // Zero or negative: no limit of that kind.
      {3, -1, {"service.log", day1, day2, day2 + ".gz", day10 + ".gz"}},
      {0, 7, {"service.log", day1, day2, day2 + ".gz"}},
      {-1, 15, {"service.log", day1, day2, day2 + ".gz", day10 + ".gz"}},
      // The age limit applies to what the count leaves.
      {3, 7, {"service.log", day1, day2, day2 + ".gz"}},
      {1, 15, {"service.log", day1}},
      {4, 0, all},
      {0, 2147483647, all},  // millions of years: no overflow, nothing is that old
      {0, 0, all},
      {-1, -1, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "maxBackups " << c.maxBackups << ", maxAgeDays " << c.maxAgeDays);
    TempDir dir;
    for (const std::string& name : all) {
      WriteFile(dir / name, name);
    }
    RotatingFileSink sink({.file = dir / "service.log",
                           .maxSizeMiB = 1,
                           .maxBackups = c.maxBackups,
                           .maxAgeDays = c.maxAgeDays},
                          clock_.AsWallClock(), RotatingFileSink::Cleanup::Inline);

    ASSERT_TRUE(sink.Write("entry\n"));

    EXPECT_EQ(Names(dir.path()), c.want);
    EXPECT_EQ(ReadFile(dir / "service.log"), "service.logentry\n");
  }
}

TEST_F(RotatingFileSinkTest, CleanupRemovesBackupsMoreThanTheMaximumAgeOld) {
  const auto maxAge = std::chrono::days(7);
  struct Case {
    const char* name;
    system_clock::time_point now;
    system_clock::time_point stamp;
    bool kept;
  };
  const Case cases[] = {
      {"exactly the maximum age", kNow, kNow - maxAge, true},
      {"a millisecond younger", kNow, kNow - maxAge + 1ms, true},
      {"a millisecond older", kNow, kNow - maxAge - 1ms, false},
      {"older by less than a millisecond", kNow + 500us, kNow - maxAge, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path log = dir / "service.log";
    const std::string backup = BackupName(log, c.stamp);
    WriteFile(dir / backup, "old");
    FakeClock clock(c.now);
    RotatingFileSink sink({.file = log, .maxSizeMiB = 1, .maxBackups = 0, .maxAgeDays = 7},
                          clock.AsWallClock(), RotatingFileSink::Cleanup::Inline);

    ASSERT_TRUE(sink.Write("entry\n"));

    EXPECT_EQ(fs::exists(dir / backup), c.kept);
  }
}

TEST_F(RotatingFileSinkTest, CleanupLeavesEverythingButBackupsAlone) {
  const fs::path target = dir_ / "elsewhere";
  fs::create_directory(target);
  const std::string old = Backup(kNow - 24h * 365);
  const std::string older = Backup(kNow - 24h * 400);
  const std::string newest = Backup(kNow - 1h);
  const std::string oldest = Backup(kNow - 24h * 500);
  // Directories named like backups: the newest would take the one place the
  // count leaves, the oldest would be removed.
  fs::create_directory(logDir_ / newest);
  fs::create_directory(logDir_ / older);
  const std::set<std::string> foreign = {
      "service.log",
      "other-2024-03-04T07-08-09.012.log",
      "service-2024-13-04T07-08-09.012.log",
      "service-2024-03-04T07-08-09.12.log",
      "service-2024-03-04T07-08-09.012.txt",
      "service.log.1",
  };
  for (const std::string& name : foreign) {
    WriteFile(logDir_ / name, name);
  }
  WriteFile(logDir_ / Backup(kNow - 2h), "kept");
  WriteFile(logDir_ / old, "old");
  // A link is not itself a directory, even when it points at one: it goes
  // like any other old backup, and what it points at stays.
  fs::create_directory_symlink(target, logDir_ / oldest);

  auto sink = MakeSink(Settings(/*maxBackups=*/1, /*maxAgeDays=*/30));
  ASSERT_TRUE(sink->Write("entry\n"));

  std::set<std::string> want = foreign;
  want.insert({newest, older, Backup(kNow - 2h)});
  EXPECT_EQ(Names(logDir_), want);
  EXPECT_EQ(ReadFile(logDir_ / Backup(kNow - 2h)), "kept");
  EXPECT_EQ(ReadFile(log_), "service.logentry\n");
  EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(RotatingFileSinkTest, CleanupFollowsEveryRotation) {
  auto sink = MakeSink(Settings(/*maxBackups=*/1));

  ASSERT_TRUE(sink->Write(Entry(600 * kKiB, 'a')));
  ASSERT_TRUE(sink->Write(Entry(600 * kKiB, 'b')));
  clock_.Advance(1s);
  ASSERT_TRUE(sink->Write(Entry(600 * kKiB, 'c')));

  EXPECT_EQ(Names(logDir_), (std::set<std::string>{"service.log", Backup(kNow + 1s)}));
  EXPECT_EQ(FileRuns(logDir_ / Backup(kNow + 1s)), Runs(Entry(600 * kKiB, 'b')));
}

TEST_F(RotatingFileSinkTest, BackgroundCleanupRemovesOldBackups) {
  for (const auto age : {1h, 2h, 3h}) {
    WriteFile(logDir_ / Backup(kNow - age), "old");
  }
  // Clean-up on its own thread, as the sink does by default.
  RotatingFileSink sink(Settings(/*maxBackups=*/1), clock_.AsWallClock());

  // At the first entry...
  ASSERT_TRUE(sink.Write(Entry(600 * kKiB, 'a')));
  sink.WaitForCleanup();
  EXPECT_EQ(Names(logDir_), (std::set<std::string>{"service.log", Backup(kNow - 1h)}));

  // ...and after a rotation.
  ASSERT_TRUE(sink.Write(Entry(600 * kKiB, 'b')));
  sink.WaitForCleanup();
  EXPECT_EQ(Names(logDir_), (std::set<std::string>{"service.log", Backup(kNow)}));
}

}  // namespace
}  // namespace tavro::log

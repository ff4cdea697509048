/*
 * Runs RollingFile on real files in a scratch folder. A write that would take the live file past
 * its limit first renames it to a name with a time stamp; maintenance then compresses rolled files
 * and prunes old ones. That work can go on after Write returns, so tests call WaitForMaintenance
 * before they look at the folder. A fixed clock makes the rolled names predictable and forces
 * rolls to compete for the same stamp. One test starts a separate program to see what is left when
 * a process ends in the middle of this.
 */
#include "common/logger/rolling_file.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.hpp"
#include "support/files.hpp"

namespace fendrel::logger {
namespace {

using test::ReadFile;
using test::WriteText;

namespace fs = std::filesystem;
using namespace std::chrono;
using Millis = sys_time<milliseconds>;
using ::testing::ElementsAre;

// The unit of maxSizeMB: a setting of 1 allows exactly 1048576 bytes.
constexpr std::size_t kMiB = 1048576;
// 2025-12-09 12:08:15.123 UTC, the time of the fixed clock, and plugin.log rolled then.
const Millis kRollTime = sys_days{2025y / 12 / 9} + 12h + 8min + 15s + 123ms;
// Must agree with kRollTime. The time is written with hyphens where colons would stand.
const std::string kRolledName = "plugin-2025-12-09T12-08-15.123.log";

// gzputs stops at the first NUL, so the content has to be plain text.
void WriteGz(const fs::path& path, const std::string& content) {
  gzFile out = gzopen(path.c_str(), "wb");
  gzputs(out, content.c_str());
  gzclose(out);
}

std::string ReadGz(const fs::path& path) {
  gzFile in = gzopen(path.c_str(), "rb");
  // The message takes the place of the content, so a missing file shows up as a readable mismatch
  // in the caller's comparison.
  if (in == nullptr) return "<cannot open " + path.string() + ">";
  std::string out;
  char buffer[65536];
  int n = 0;
  while ((n = gzread(in, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  gzclose(in);
  return out;
}

std::vector<std::string> ListFolder(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory is walked in no particular order. Sorting lets tests compare whole lists and puts
  // the time stamps oldest first.
  std::sort(names.begin(), names.end());
  return names;
}

// Everything in the rolled files and then the live file, oldest first (the
// stamps in the names sort by time), reading .gz files decompressed.
std::string AllContent(const fs::path& folder, const std::string& live) {
  std::string all;
  for (const std::string& name : ListFolder(folder)) {
    // The live file holds the newest bytes, so it is skipped here and added at the end.
    if (name == live) continue;
    all += name.ends_with(".gz") ? ReadGz(folder / name) : ReadFile(folder / name);
  }
  return all + ReadFile(folder / live);
}

// A final line feed does not produce an extra empty line, so the count equals the number of lines
// written.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A fixed-length numbered line ending in a line feed.
std::string Line(std::size_t number, std::size_t length) {
  // The number and its label take 14 characters, so `length`, which includes the line feed, must
  // be at least 15 or the number is cut.
  std::string line = fmt::format("line {:08} ", number);
  line.resize(length - 1, 'x');
  return line + '\n';
}

// Gives the same time on each call, so all rolls of one test ask for the same stamp.
MillisecondClock FixedClock(Millis time = kRollTime) {
  return [time] { return time; };
}

RollingFileOptions MakeOptions(const fs::path& fileName, int maxSizeMB, int maxBackups,
                               MillisecondClock clock = FixedClock()) {
  RollingFileOptions options;
  options.fileName = fileName.string();
  options.maxSizeMB = maxSizeMB;
  options.maxBackups = maxBackups;
  options.clock = std::move(clock);
  return options;
}

class RollingFileTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = test::ScratchFolder("rolling_file_test"); }
  // A RollingFile is a local of the test body, so it has been destroyed by the time the folder is
  // removed.
  void TearDown() override { fs::remove_all(folder_); }
  // For the next row of a table.
  void EmptyFolder() {
    // SetUp makes the folder once per test, so it has to be made again for the next row.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }

  fs::path Live() const { return folder_ / "plugin.log"; }

  fs::path folder_;
};

TEST(RolledFileNameTest, InsertsTheUtcTimeBeforeTheExtension) {
  struct Case {
    std::string fileName;
    Millis time;
    std::string expected;
  };
  const Millis padded = sys_days{2025y / 1 / 2} + 3h + 4min + 5s + 7ms;
  // The extension starts at the last dot of the file name alone. The dots in logs.d/v1.2 belong to
  // folders, so the stamp goes at the very end there, while a.b.log is split before .log.
  const std::vector<Case> cases = {
      {"fendrel_agent_plugin.log", kRollTime, "fendrel_agent_plugin-2025-12-09T12-08-15.123.log"},
      {"logs/plugin.log", padded, "logs/plugin-2025-01-02T03-04-05.007.log"},
      {"logs/plugin", kRollTime, "logs/plugin-2025-12-09T12-08-15.123"},
      {"logs.d/v1.2/plugin", kRollTime, "logs.d/v1.2/plugin-2025-12-09T12-08-15.123"},
      {"/var/log/a.b.log", kRollTime, "/var/log/a.b-2025-12-09T12-08-15.123.log"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RolledFileName(c.fileName, c.time), c.expected) << c.fileName;
  }
}

TEST_F(RollingFileTest, RollsOnlyWhenAWriteWouldPassTheLimitAndKeepsOneCompressedBackup) {
  constexpr std::size_t kLength = 1024;
  // 10485760 / 1024 = 10240 lines fill a file exactly, with no remainder.
  constexpr std::size_t kPerFile = 10 * kMiB / kLength;
  RollingFile file(MakeOptions(Live(), 10, 1));
  std::string written;
  // Keeps a copy of all bytes written, so that each file can be compared with its slice of the
  // whole. A failed ASSERT in here leaves only the lambda, not the test.
  auto write = [&](std::size_t number) {
    const std::string line = Line(number, kLength);
    ASSERT_TRUE(file.Write(line).has_value());
    written += line;
  };

  for (std::size_t i = 0; i < kPerFile; ++i) write(i);
  // The file now holds exactly 10 MiB. Reaching the limit does not roll it; only passing it does.
  file.WaitForMaintenance();
  EXPECT_EQ(fs::file_size(Live()), 10 * kMiB);
  EXPECT_THAT(ListFolder(folder_), ElementsAre("plugin.log"));

  // The roll comes before the write, so this line ends up alone in the new live file.
  write(kPerFile);
  file.WaitForMaintenance();
  EXPECT_EQ(fs::file_size(Live()), kLength);
  EXPECT_THAT(ListFolder(folder_), ElementsAre(kRolledName + ".gz", "plugin.log"));
  EXPECT_EQ(ReadGz(folder_ / (kRolledName + ".gz")), written.substr(0, 10 * kMiB));

  // Three more rolls, in the same millisecond; only the last rolled file stays.
  for (std::size_t i = kPerFile + 1; i < 4 * kPerFile + 10; ++i) write(i);
  file.WaitForMaintenance();
  // The clock stands still, so each roll moves one millisecond on from the last: .123, .124, .125
  // and .126. The stamp goes on rising although earlier backups have been pruned.
  const std::string last = "plugin-2025-12-09T12-08-15.126.log.gz";
  EXPECT_THAT(ListFolder(folder_), ElementsAre(last, "plugin.log"));
  // The fourth roll holds the bytes from 30 to 40 MiB. The ten lines after them are in the live
  // file.
  EXPECT_EQ(ReadGz(folder_ / last), written.substr(3 * 10 * kMiB, 10 * kMiB));
  EXPECT_EQ(ReadFile(Live()), written.substr(4 * 10 * kMiB));
}

// An existing file counts toward the limit: it is filled to `limit - gap`, then
// a write of `length` bytes goes in, rolling only if it does not fit.
TEST_F(RollingFileTest, ExistingFileSizeCountsTowardTheLimit) {
  struct Case {
    std::size_t gap;
    std::size_t length;
    bool rolls;
  };
  // With a gap of 1 the file holds 1048575 bytes: one more byte fits exactly, two would make
  // 1048577 and roll it. A gap of 0 rolls on a single byte.
  const std::vector<Case> cases = {{0, 1, true}, {1, 1, false}, {1, 2, true}, {100, 100, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("gap {}, length {}", c.gap, c.length));
    const std::string before(kMiB - c.gap, 'a');
    const std::string bytes(c.length, 'b');
    WriteText(Live(), before);
    {
      // The inner block ends the file's life before the folder is checked and emptied.
      RollingFile file(MakeOptions(Live(), 1, 5));
      ASSERT_TRUE(file.Write(bytes).has_value());
      file.WaitForMaintenance();
    }
    const fs::path rolled = folder_ / (kRolledName + ".gz");
    if (c.rolls) {
      EXPECT_EQ(ReadGz(rolled), before);
      EXPECT_EQ(ReadFile(Live()), bytes);
    } else {
      EXPECT_FALSE(fs::exists(rolled));
      EXPECT_EQ(ReadFile(Live()), before + bytes);
    }
    // A rolled file left behind would occupy the stamp, and the next row's file would get a later
    // one.
    EmptyFolder();
  }
}

TEST_F(RollingFileTest, OpeningAnExistingFileAppends) {
  WriteText(Live(), "old\n");
  RollingFile file(MakeOptions(Live(), 1, 5));
  ASSERT_TRUE(file.Write("new\n").has_value());
  EXPECT_EQ(ReadFile(Live()), "old\nnew\n");
  EXPECT_THAT(ListFolder(folder_), ElementsAre("plugin.log"));
}

TEST_F(RollingFileTest, AWriteLongerThanTheMaximumFailsAndWritesNothing) {
  RollingFile file(MakeOptions(Live(), 1, 5));
  ASSERT_TRUE(file.Write("a\n").has_value());

  // One byte over what an empty file could take, so rolling would not help. The write is refused
  // before the live file is touched, and "a\n" is neither rolled nor extended.
  const auto tooLong = file.Write(std::string(kMiB + 1, 'x'));
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().Text(), "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_EQ(ReadFile(Live()), "a\n");

  // Exactly the maximum still fits, in a fresh file.
  ASSERT_TRUE(file.Write(std::string(kMiB, 'y')).has_value());
  file.WaitForMaintenance();
  EXPECT_EQ(fs::file_size(Live()), kMiB);
  // 2 + 1048576 bytes pass the limit, so the earlier text was rolled away to make room.
  EXPECT_EQ(ReadGz(folder_ / (kRolledName + ".gz")), "a\n");
}

TEST_F(RollingFileTest, PrunesRolledFilesByCountAndAgeAndTouchesNoOtherFile) {
  struct Case {
    std::string name;
    int maxBackups;
    int maxAgeDays;
    std::vector<std::string> before;  // besides the live file
    std::vector<std::string> after;
  };
  // Each name misses the pattern in one way: another prefix, month 13, another extension,
  // something after the extension, no stamp. Those with a valid date are older than both age
  // limits below, so taking one for a rolled file would delete it.
  const std::vector<std::string> unrelated = {
      "other-2025-11-01T00-00-00.000.log", "plugin-2025-13-01T00-00-00.000.log",
      "plugin-2025-11-01T00-00-00.000.txt", "plugin-2025-11-01T00-00-00.000.log.bak",
      "plugin-notes.log"};
  // Ages count back from the fixed clock. Seven days before 9 December is 2 December, so the
  // November files go, the leftover .tmp among them, and those of the 5th and 8th stay. In the
  // second table row, counting the doubled file twice would use up both places and lose the one of
  // 2 December.
  const std::vector<Case> cases = {
      {"by age",
       10,
       7,
       {"plugin-2025-11-01T00-00-00.000.log", "plugin-2025-11-30T09-00-00.000.log.gz",
        "plugin-2025-11-30T09-00-00.000.log.gz.tmp", "plugin-2025-12-05T10-00-00.000.log",
        "plugin-2025-12-08T10-00-00.000.log.gz"},
       {"plugin-2025-12-05T10-00-00.000.log.gz", "plugin-2025-12-08T10-00-00.000.log.gz"}},
      // The newest rolled file exists plain and gzipped; it counts once.
      {"by count",
       2,
       30,
       {"plugin-2025-12-01T00-00-00.000.log", "plugin-2025-12-02T00-00-00.000.log",
        "plugin-2025-12-03T00-00-00.000.log", "plugin-2025-12-03T00-00-00.000.log.gz"},
       {"plugin-2025-12-02T00-00-00.000.log.gz", "plugin-2025-12-03T00-00-00.000.log.gz"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : unrelated) WriteText(folder_ / name, name);
    // Each rolled file holds its plain name, gzipped or not.
    for (const std::string& name : c.before) {
      name.ends_with(".gz") ? WriteGz(folder_ / name, name.substr(0, name.size() - 3))
                            : WriteText(folder_ / name, name);
    }
    RollingFileOptions options = MakeOptions(Live(), 1, c.maxBackups);
    options.maxAgeDays = c.maxAgeDays;
    RollingFile file(options);
    // No roll is needed: the first write to a newly made RollingFile is enough to have older files
    // compressed and pruned.
    ASSERT_TRUE(file.Write("x\n").has_value());
    file.WaitForMaintenance();

    std::vector<std::string> expected = c.after;
    expected.insert(expected.end(), unrelated.begin(), unrelated.end());
    expected.push_back("plugin.log");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListFolder(folder_), expected);
    for (const std::string& name : unrelated) EXPECT_EQ(ReadFile(folder_ / name), name);
    // Each kept file, compressed here or before, still holds its original text.
    for (const std::string& name : c.after) {
      EXPECT_EQ(ReadGz(folder_ / name), name.substr(0, name.size() - 3));
    }
    // The object lives until the end of the loop body, so it is closed by hand before its folder
    // is removed.
    ASSERT_TRUE(file.Close().has_value());
    EmptyFolder();
  }
}

TEST_F(RollingFileTest, RollsInTheSameMillisecondKeepEveryRolledFile) {
  // A file rolled at that very millisecond by an earlier run.
  const std::string earlier = kRolledName + ".gz";
  // Only the compressed name is taken. The roll must see that the stamp is in use anyway, or
  // compressing its own file would replace this one.
  WriteGz(folder_ / earlier, "earlier\n");

  RollingFile file(MakeOptions(Live(), 1, 10));
  // `a` fills the file exactly, `b` rolls it, and `c` rolls `b`. The two rolls move past the taken
  // .123 to .124 and .125.
  const std::string a(kMiB, 'a'), b(kMiB, 'b'), c(10, 'c');
  ASSERT_TRUE(file.Write(a).has_value());
  ASSERT_TRUE(file.Write(b).has_value());
  ASSERT_TRUE(file.Write(c).has_value());
  file.WaitForMaintenance();

  EXPECT_THAT(ListFolder(folder_),
              ElementsAre(earlier, "plugin-2025-12-09T12-08-15.124.log.gz",
                          "plugin-2025-12-09T12-08-15.125.log.gz", "plugin.log"));
  EXPECT_EQ(ReadGz(folder_ / earlier), "earlier\n");
  EXPECT_EQ(AllContent(folder_, "plugin.log"), "earlier\n" + a + b + c);
}

TEST_F(RollingFileTest, ConcurrentWritersLoseAndDuplicateNothingAcrossRolls) {
  constexpr int kThreads = 4;
  constexpr std::size_t kLinesEach = 20000;  // 4 * 20000 * 64 bytes: about 5 rolls of 1 MiB
  // Room for 100 backups, so pruning can't remove lines that the test counts later.
  RollingFile file(MakeOptions(Live(), 1, 100));
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (std::size_t i = 0; i < kLinesEach; ++i) {
      expected.push_back(fmt::format("thread {} line {:08} {:x<40}", t, i, ""));
    }
  }
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < kLinesEach; ++i) {
        // Text and line feed go in one Write, since another thread's line could come between two
        // calls. The threads only read `expected`, each its own stretch of it, so no lock is
        // needed.
        if (!file.Write(expected[t * kLinesEach + i] + "\n")) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  file.WaitForMaintenance();

  EXPECT_EQ(failures, 0);
  const std::vector<std::string> names = ListFolder(folder_);
  // 80000 lines of 64 bytes make 5120000 bytes, more than four files of 1048576 can hold. That
  // means at least four rolled files and the live one.
  EXPECT_GE(names.size(), 5u);
  for (const std::string& name : names) {
    EXPECT_TRUE(name == "plugin.log" || name.ends_with(".log.gz")) << name;
  }
  std::vector<std::string> lines = SplitLines(AllContent(folder_, "plugin.log"));
  // How the threads interleave is not known, so both sides are sorted: the check covers content,
  // not order.
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(lines.size(), expected.size());
  // Compared as a bool so that a failure doesn't print 80000 lines.
  EXPECT_TRUE(lines == expected) << "lines lost, duplicated or mixed up";
}

TEST_F(RollingFileTest, WritingAfterCloseReopensTheFile) {
  RollingFile file(MakeOptions(Live(), 1, 5));
  ASSERT_TRUE(file.Write("a\n").has_value());
  ASSERT_TRUE(file.Close().has_value());
  // Closing a file that is already closed succeeds. The write that follows opens it again and
  // appends.
  ASSERT_TRUE(file.Close().has_value());
  ASSERT_TRUE(file.Write("b\n").has_value());
  ASSERT_TRUE(file.Sync().has_value());
  EXPECT_EQ(ReadFile(Live()), "a\nb\n");
}

TEST_F(RollingFileTest, ProgramsStartedMeanwhileDoNotInheritTheFile) {
  RollingFile file(MakeOptions(Live(), 1, 5));
  ASSERT_TRUE(file.Write("a\n").has_value());
  const fs::path listing = folder_ / "child-fds.txt";
  // Here /proc/self is the started ls, so the listing shows the descriptors that a child process
  // received. The log file must not be among them.
  ASSERT_EQ(std::system(("ls -l /proc/self/fd/ > " + listing.string()).c_str()), 0);
  const std::string fds = ReadFile(listing);
  EXPECT_NE(fds.find("child-fds.txt"), std::string::npos) << fds;  // the listing shows paths
  EXPECT_EQ(fds.find(Live().string()), std::string::npos) << fds;
}

TEST_F(RollingFileTest, ReportsTheFailingPath) {
  struct Case {
    fs::path fileName;
    std::string expected;  // the start of the error text
  };
  // A regular file where a folder is needed makes creating "sub" fail, and a folder under the
  // log's own name makes opening fail. Constructing the RollingFile reports neither; the first
  // Write does.
  WriteText(folder_ / "plain", "");
  fs::create_directories(folder_ / "folder.log");
  const std::vector<Case> cases = {
      {folder_ / "plain/sub/plugin.log",
       "cannot create folder " + (folder_ / "plain/sub").string()},
      {folder_ / "folder.log", "cannot open " + (folder_ / "folder.log").string()},
  };
  for (const Case& c : cases) {
    RollingFile file(MakeOptions(c.fileName, 1, 5));
    const auto written = file.Write("x\n");
    ASSERT_FALSE(written.has_value()) << c.fileName;
    // The system's reason follows the colon and may vary, so only the text up to it is compared.
    EXPECT_THAT(written.error().Text(), ::testing::StartsWith(c.expected + ": "));
  }
}

TEST_F(RollingFileTest, AFailedRollKeepsTheBytesInTheLiveFile) {
  RollingFile file(MakeOptions(Live(), 1, 5));
  ASSERT_TRUE(file.Write(std::string(kMiB - 5, 'a')).has_value());
  // With the live file gone the rename fails.
  fs::remove(Live());
  // 1048571 + 10 bytes pass the limit, so this write needs a roll. An error from Write therefore
  // does not mean that the bytes were lost: they are in a new live file, and writing them again
  // would double them.
  const auto written = file.Write("0123456789");
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error().Text(), ::testing::HasSubstr("cannot rename " + Live().string()));
  EXPECT_EQ(ReadFile(Live()), "0123456789");
}

TEST_F(RollingFileTest, ProcessExitsCleanlyWhileCompressing) {
  constexpr std::size_t kLines = 110000;  // 100 bytes each: one roll past 10 MiB
  // The quotes keep paths with spaces whole in the shell.
  const std::string command =
      fmt::format("'{}' '{}' {}", test::paths::kRollingExitHelper, folder_.string(), kLines);
  // Status 0 means that the helper neither crashed on the way out nor had a write fail.
  ASSERT_EQ(std::system(command.c_str()), 0);

  // Used twice: right after the helper ends, when its rolled file may be plain or compressed, and
  // again after the next run. Each time the lines must be complete and in order.
  auto checkLines = [&] {
    const std::vector<std::string> names = ListFolder(folder_);
    EXPECT_GE(names.size(), 2u) << "no rolled file";
    for (const std::string& name : names) EXPECT_FALSE(name.ends_with(".tmp")) << name;
    const std::vector<std::string> lines = SplitLines(AllContent(folder_, "exit.log"));
    // An ASSERT, because the loop below indexes `lines` up to kLines.
    ASSERT_EQ(lines.size(), kLines);
    for (std::size_t i = 0; i < kLines; ++i) {
      ASSERT_THAT(lines[i], ::testing::StartsWith(fmt::format("line {:08} ", i)));
    }
  };
  checkLines();

  // The next run compresses what the exit left uncompressed.
  RollingFile next(MakeOptions(folder_ / "exit.log", 10, 1, MillisecondClock()));
  // An empty write opens the file and starts maintenance without adding a byte, so the second line
  // check can expect the same content.
  ASSERT_TRUE(next.Write("").has_value());
  next.WaitForMaintenance();
  for (const std::string& name : ListFolder(folder_)) {
    EXPECT_TRUE(name == "exit.log" || name.ends_with(".log.gz")) << name;
  }
  checkLines();
}

}  // namespace
}  // namespace fendrel::logger

// Files of the plug-in's own: the state files and the journal read only when
// they are regular files, and the temporaries of writers that are gone removed.

#include "platform/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/file_system.hpp"
#include "platform/identity.hpp"
#include "support/files.hpp"

namespace fendrel::platform {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::ScratchFolder;
using test::WriteText;

// The id of a process that has ended and been reaped.
std::uint32_t EndedProcess() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(ProcessIdRunning, TellsARunningIdFromAnEndedOne) {
  EXPECT_TRUE(ProcessIdRunning(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(ProcessIdRunning(1));  // init
  // A child that has ended but is not reaped yet is gone all the same.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  for (int i = 0; i < 500 && ProcessIdRunning(static_cast<std::uint32_t>(zombie)); ++i) {
    ::usleep(10000);
  }
  EXPECT_FALSE(ProcessIdRunning(static_cast<std::uint32_t>(zombie)));
  ::waitpid(zombie, nullptr, 0);
  EXPECT_FALSE(ProcessIdRunning(EndedProcess()));
  EXPECT_FALSE(ProcessIdRunning(0));
}

TEST(RemoveTemporaries, OnlyThoseOfWritersThatAreGone) {
  const fs::path folder = ScratchFolder("temporaries");
  const std::string ended = std::to_string(EndedProcess());
  const std::string live = std::to_string(::getpid());
  const std::string status = "status.json";
  WriteText(folder / status, "{}");
  struct Row {
    std::string name;
    bool besideStatus;  // removed by RemoveTemporariesBeside(status.json)
    bool inFolder;      // removed by RemoveTemporariesIn(folder)
  };
  const Row rows[] = {
      {status + "." + ended + "-0.tmp", true, true},
      {status + "." + ended + "-17.tmp", true, true},
      {"STATUS.JSON." + ended + "-1.tmp", true, true},  // Windows names ignore case
      {status + "." + live + "-0.tmp", false, false},   // a writer at work
      {"move_site.json." + ended + "-0.tmp", false, true},
      {status + ".tmp", false, false},
      {status + "." + ended + ".tmp", false, false},
      {status + ".x" + ended + "-0.tmp", false, false},
      {status + "." + ended + "-0.tmp.bak", false, false},
      {"." + ended + "-0.tmp", false, false},
  };
  const auto plant = [&] {
    for (const Row& row : rows) WriteText(folder / row.name, "partial");
    // A folder of a temporary's name is no temporary.
    fs::create_directories(folder / ("status.json." + ended + "-5.tmp"));
  };
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "the folder" : "beside the status file");
    plant();
    if (whole) {
      RemoveTemporariesIn(folder);
    } else {
      RemoveTemporariesBeside(folder / status);
    }
    const auto left = Names(folder);
    for (const Row& row : rows) {
      EXPECT_EQ(left.contains(row.name), !(whole ? row.inFolder : row.besideStatus)) << row.name;
    }
    EXPECT_TRUE(left.contains("status.json." + ended + "-5.tmp"));
    EXPECT_EQ(ReadFile(folder / status), "{}");
  }
  fs::remove_all(folder);
}

TEST(ReadRegularFile, ReadsAFileAndRefusesAnythingElseWithoutWaiting) {
  const fs::path folder = ScratchFolder("regular");
  WriteText(folder / "journal", "kind=stopped\r\n");
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  fs::create_symlink(folder / "journal", folder / "link");
  fs::create_directories(folder / "folder");
  const auto read = ReadRegularFile((folder / "journal").string());
  EXPECT_EQ(read.value_or("<failed>"), "kind=stopped\r\n");
  struct Row {
    const char* name;
    std::string refusal;
  };
  const Row rows[] = {
      // No writer ever opens it: an open that waited for one would never end.
      {"fifo", "it is a FIFO, not a regular file"},
      {"link", "it is a link, not a regular file"},
      {"folder", "it is a folder, not a regular file"},
      {"missing", "No such file or directory"},
  };
  for (const Row& row : rows) {
    const std::string path = (folder / row.name).string();
    const auto refused = ReadRegularFile(path);
    ASSERT_FALSE(refused.has_value()) << row.name;
    EXPECT_EQ(refused.error().Text(), "open " + path + ": " + row.refusal);
  }
  EXPECT_EQ(ReadRegularFile("/dev/zero", 16).error().Text(),
            "open /dev/zero: it is a device, not a regular file");
  // The bound of ReadWholeFile holds.
  WriteText(folder / "long", std::string(40, 'x'));
  EXPECT_EQ(ReadRegularFile((folder / "long").string(), 39).error().Text(),
            "read " + (folder / "long").string() + ": file larger than 39 bytes");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace fendrel::platform

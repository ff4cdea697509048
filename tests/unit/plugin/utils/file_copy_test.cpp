// Copies between legacy folders on a stand-in machine.

#include "plugin/utils/file_copy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/files.hpp"
#include "support/machine.hpp"

namespace fendrel::utils {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

class FileCopyTest : public ::testing::Test {
 protected:
  FileCopyTest() : machine_("file-copy") {}
  // A file on drive C:, its folders made.
  void Put(const fs::path& path, std::string_view text) const {
    // WriteText gets a path whose folders exist; folders already there are no error, so several
    // files can go into one folder.
    fs::create_directories(path.parent_path());
    test::WriteText(path, text);
  }
  test::StandInMachine machine_;
};

TEST_F(FileCopyTest, CopyFileReplacesTheDestinationWholeWithMode0644) {
  Put(machine_.Drive("A/PexoMobile.ini"), "[MACHINE_INFO]\nRegisterID=7\n");
  // Longer than the new text, so writing over it without truncating would leave a tail that the
  // comparison below finds.
  Put(machine_.Drive("B/PexoMobile.ini"), "an older, longer text that must go away");
  // The old file has mode 0700, so the 0644 checked below cannot be left over from it or from a
  // mode the copy kept.
  fs::permissions(machine_.Drive("B/PexoMobile.ini"), fs::perms::owner_all);
  ASSERT_TRUE(CopyFile("C:\\A\\PexoMobile.ini", "C:\\B\\PexoMobile.ini").has_value());
  EXPECT_EQ(test::ReadFile(machine_.Drive("B/PexoMobile.ini")), "[MACHINE_INFO]\nRegisterID=7\n");
  struct stat info {};
  ASSERT_EQ(::stat(machine_.Drive("B/PexoMobile.ini").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // No temporary file may stay beside the destination after a successful copy.
  EXPECT_EQ(test::TemporaryFiles(machine_.Drive("B")), std::vector<std::string>{});

  // The destination exists here, so the failure can only come from the source, and the error names
  // the reading side.
  auto unreadable = CopyFile("C:\\A\\missing.ini", "C:\\B\\PexoMobile.ini");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_THAT(unreadable.error().Text(), testing::StartsWith("Failed to read file: "));
  // The source is readable and the folder is missing: the copy does not create it but reports a
  // write failure.
  auto unwritable = CopyFile("C:\\A\\PexoMobile.ini", "C:\\NoSuchFolder\\PexoMobile.ini");
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_THAT(unwritable.error().Text(), testing::StartsWith("Failed to write file: "));
  // A failed write leaves the destination as it was.
  EXPECT_EQ(test::ReadFile(machine_.Drive("B/PexoMobile.ini")), "[MACHINE_INFO]\nRegisterID=7\n");
}

TEST_F(FileCopyTest, CopyDirectoryCopiesLinksAsLinksAndSkipsTheSchedulerSettings) {
  const fs::path from = machine_.Drive("VOVARUBKP/Data");
  Put(from / "state.db", "rows");
  Put(from / "Logs/agent.log", "lines");
  Put(from / "PexoScheduler.ini", "skipped");
  // Differs from the name above in case and has text before and after it, so the skip must match
  // part of a name in any case, not the whole name.
  Put(from / "old_pexoscheduler.INI.bak", "skipped too");
  // An empty folder has no file that would bring it along, so the copy must make it for its own
  // sake.
  fs::create_directories(from / "Empty");
  // The target is relative: copied as text, the link in the new folder leads to the new state.db
  // and not back into the backup.
  fs::create_symlink("state.db", from / "current");
  // Made beforehand because state.db lies directly in it; Logs and Empty below it are left for the
  // copy to make.
  fs::create_directories(machine_.Drive("VOVARU/Data"));
  ASSERT_TRUE(copyDirectory("C:\\VOVARUBKP\\Data", "C:\\VOVARU\\Data").has_value());
  const fs::path to = machine_.Drive("VOVARU/Data");
  EXPECT_EQ(test::ReadFile(to / "state.db"), "rows");
  EXPECT_EQ(test::ReadFile(to / "Logs/agent.log"), "lines");
  EXPECT_TRUE(fs::is_directory(to / "Empty"));
  EXPECT_TRUE(fs::is_symlink(to / "current"));
  // read_symlink gives the stored target without following it, so a target rewritten to a full
  // path would fail here.
  EXPECT_EQ(fs::read_symlink(to / "current"), "state.db");
  EXPECT_FALSE(fs::exists(to / "PexoScheduler.ini"));
  EXPECT_FALSE(fs::exists(to / "old_pexoscheduler.INI.bak"));
  // The backup keeps everything.
  EXPECT_TRUE(fs::exists(from / "PexoScheduler.ini"));
}

TEST_F(FileCopyTest, CopyDirectoryFailures) {
  // The error must carry the Windows path the caller passed, not only the host path behind it.
  auto missing = copyDirectory("C:\\VOVARUBKP\\Nothing", "C:\\VOVARU\\Nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(), HasSubstr("C:\\VOVARUBKP\\Nothing"));
  // The destination itself is not made: a file directly inside it cannot be written.
  Put(machine_.Drive("VOVARUBKP/Config/a.ini"), "a");
  auto noDestination = copyDirectory("C:\\VOVARUBKP\\Config", "C:\\VOVARU\\Config");
  ASSERT_FALSE(noDestination.has_value());
  EXPECT_THAT(noDestination.error().Text(), testing::StartsWith("Failed to write file: "));
}

TEST_F(FileCopyTest, ExistsAndCreateIfNotExists) {
  EXPECT_FALSE(exists("C:\\VOVARU\\Deep\\Er"));
  // Neither VOVARU nor Deep exists yet, so the missing parents have to be made as well.
  ASSERT_TRUE(createIfNotExists("C:\\VOVARU\\Deep\\Er", 0755).has_value());
  EXPECT_TRUE(exists("C:\\VOVARU\\Deep\\Er"));
  EXPECT_TRUE(fs::is_directory(machine_.Drive("VOVARU/Deep/Er")));
  Put(machine_.Drive("VOVARU/file"), "x");
  // Only "nothing there" counts as missing: below a file the answer is another
  // failure, which counts as existing, so nothing is made there.
  EXPECT_TRUE(exists("C:\\VOVARU\\file\\sub"));
  // Success here means only that exists() answered true, not that a folder is there.
  EXPECT_TRUE(createIfNotExists("C:\\VOVARU\\file\\sub", 0755).has_value());
}

}  // namespace
}  // namespace fendrel::utils

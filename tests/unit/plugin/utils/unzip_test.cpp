// Unpacking the legacy package on a stand-in machine: archives made here with
// libzip, entries of every kind a package or a hostile archive can hold.

#include "plugin/utils/unzip.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "support/machine.hpp"
#include "support/zip_archive.hpp"

namespace fendrel::utils {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

class UnzipTest : public ::testing::Test {
 protected:
  UnzipTest() : machine_("unzip") {}

  unsigned Mode(const fs::path& path) const {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  test::StandInMachine machine_;
  const fs::path archive_ = machine_.Drive("Talvora/setup/package.zip");
};

TEST_F(UnzipTest, UnpacksFoldersAndFilesWithTheirModesIntoAMissingDestination) {
  fs::create_directories(archive_.parent_path());
  test::ArchiveMaker(archive_)
      .Folder("VOVARU/")
      .File("VOVARU/PexoMobile.ini", "[MACHINE_INFO]\n")
      .File("VOVARU/bin/agent.sh", "#!/bin/sh\n", 0100755)
      .File("VOVARU/Uninstall/uninstall.xml", "<x/>", 0100444)
      .Folder("VOVARU/Empty/")
      .File("VOVARU/../VOVARU/back.txt", "inside after cleaning")
      .Close();
  ASSERT_TRUE(Unzip("t", "C:\\Talvora\\setup\\package.zip", "C:\\Program Files (x86)").has_value());
  const fs::path root = machine_.Drive("Program Files (x86)/VOVARU");
  EXPECT_EQ(test::ReadFile(root / "PexoMobile.ini"), "[MACHINE_INFO]\n");
  EXPECT_EQ(test::ReadFile(root / "bin/agent.sh"), "#!/bin/sh\n");
  EXPECT_EQ(test::ReadFile(root / "back.txt"), "inside after cleaning");
  EXPECT_EQ(Mode(root / "bin/agent.sh"), 0755u);
  EXPECT_EQ(Mode(root / "PexoMobile.ini"), 0644u);
  EXPECT_EQ(Mode(root / "Uninstall/uninstall.xml"), 0444u);
  EXPECT_EQ(Mode(root / "Empty"), 0777u);
  EXPECT_TRUE(fs::is_directory(root / "Empty"));
}

TEST_F(UnzipTest, AnEntryOutsideTheDestinationRefusesTheArchiveBeforeAnythingIsWritten) {
  for (const std::string hostile :
       {"../evil.txt", "VOVARU/../../evil.txt", "/evil.txt", "\\evil.txt", "C:/evil.txt",
        "C:evil.txt", "//server/share/evil.txt", "\\\\server\\share\\evil.txt"}) {
    SCOPED_TRACE(hostile);
    fs::remove_all(machine_.Drive(""));
    fs::create_directories(archive_.parent_path());
    test::ArchiveMaker(archive_)
        .File("VOVARU/first.txt", "written")
        .File(hostile, "escaped")
        .File("VOVARU/last.txt", "never reached")
        .Close();
    auto unzipped = Unzip("t", "C:\\Talvora\\setup\\package.zip", "C:\\Program Files (x86)");
    ASSERT_FALSE(unzipped.has_value());
    EXPECT_THAT(unzipped.error().Text(), HasSubstr("\"" + hostile + "\""));
    // Refused whole: nothing of the archive is written.
    EXPECT_FALSE(fs::exists(machine_.Drive("Program Files (x86)/VOVARU")));
    for (const auto& entry : fs::recursive_directory_iterator(machine_.root())) {
      EXPECT_NE(entry.path().filename(), "evil.txt") << entry.path();
    }
  }
}

TEST_F(UnzipTest, ALinkEntryIsWrittenAsAFileHoldingItsTarget) {
  fs::create_directories(archive_.parent_path());
  test::ArchiveMaker(archive_)
      .Link("VOVARU/escape", "/etc")
      .File("VOVARU/escape/passwd", "through the link")
      .Close();
  auto unzipped = Unzip("t", "C:\\Talvora\\setup\\package.zip", "C:\\Program Files (x86)");
  // The second entry needs a folder where a plain file now is: it fails, and
  // nothing reaches /etc.
  ASSERT_FALSE(unzipped.has_value());
  const fs::path link = machine_.Drive("Program Files (x86)/VOVARU/escape");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(test::ReadFile(link), "/etc");
  EXPECT_EQ(Mode(link), 0644u);
}

TEST_F(UnzipTest, FailuresToOpenAreReported) {
  fs::create_directories(archive_.parent_path());
  test::WriteText(archive_, "not a zip archive");
  auto notZip = Unzip("t", "C:\\Talvora\\setup\\package.zip", "C:\\Program Files (x86)");
  ASSERT_FALSE(notZip.has_value());
  EXPECT_THAT(notZip.error().Text(), testing::StartsWith(" Failed to open zip file, error:  "));
  auto missing = Unzip("t", "C:\\Talvora\\setup\\missing.zip", "C:\\Program Files (x86)");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(), HasSubstr("No such file"));
}

}  // namespace
}  // namespace fendrel::utils

// An entry's local header held against its record in the central directory,
// by the check before the stop and again by the unpacking: archives made with
// libzip and by fendrel-machine, their records then made to disagree.

#include "plugin/utils/zip_local_header.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "plugin/utils/package_inspect.hpp"
#include "plugin/utils/unzip.hpp"
#include "support/files.hpp"
#include "support/machine.hpp"
#include "support/zip_archive.hpp"

namespace fendrel::utils {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

constexpr char kArchive[] = "C:\\Talvora\\setup\\package.zip";
constexpr char kInto[] = "C:\\Program Files (x86)";

class LocalHeaderTest : public ::testing::Test {
 protected:
  LocalHeaderTest() : machine_("local-header") { fs::create_directories(archive_.parent_path()); }

  bool NothingUnpacked() const { return !fs::exists(machine_.Drive("Program Files (x86)")); }

  test::StandInMachine machine_;
  const fs::path archive_ = machine_.Drive("Talvora/setup/package.zip");
};

// What a reader going by the local headers would unpack is what the check
// counted: a local header that says otherwise refuses the package before the
// stop, and the unpacking, which checks again, writes nothing.
TEST_F(LocalHeaderTest, ALocalHeaderThatDisagreesWithTheDirectoryIsRefused) {
  const std::string bomb(3 << 20, '\0');
  const struct {
    const char* name;
    test::EntryLie lie;
    const char* why;
  } rows[] = {
      {"the directory declares 100 bytes, the local header all of them",
       {.size = 100, .inLocalHeader = false},
       "its local header declares 3145728 bytes ("},
      {"the local header declares 100 bytes",
       {.size = 100, .inDirectory = false},
       "its local header declares 100 bytes ("},
      {"another compressed size in the local header",
       {.compressedSize = 5, .inDirectory = false},
       "(5 compressed, CRC-32 "},
      {"another CRC-32 in the local header",
       {.crc = 0x12345678, .inDirectory = false},
       "CRC-32 12345678), the central directory 3145728 bytes"},
      {"stored by the local header, deflated by the directory",
       {.method = 0, .inDirectory = false},
       "its local header says compression method 0, the central directory 8"},
      {"encrypted by the local header only",
       {.flags = 1, .inDirectory = false},
       "its local header and the central directory disagree on its encryption"},
      {"the directory points at another entry's local header", {.offset = 0}, "its local header"},
      {"the directory points where there is no local header",
       {.offset = 1},
       "there is no local header where the central directory points"},
      {"the directory points past the entries' data",
       {.offset = 0x7FFFFFF},
       "its local header lies past the start of the central directory"},
      {"its data runs into the directory",
       {.compressedSize = 0x7FFFFFF},
       "its data runs past the start of the central directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::ArchiveMaker(archive_)
        .File("VOVARU/version.txt", "YUPA 9\r\n")
        .File("VOVARU/data/bomb.bin", bomb)
        .Close();
    test::LieAbout(archive_, "VOVARU/data/bomb.bin", row.lie);
    const auto inspected = InspectPackage("t", kArchive, kInto, "VOVARU");
    ASSERT_FALSE(inspected.has_value());
    EXPECT_THAT(inspected.error().Text(),
                StartsWith("Refused archive entry \"VOVARU/data/bomb.bin\": "));
    EXPECT_THAT(inspected.error().Text(), HasSubstr(row.why));
    const auto unzipped = Unzip("t", kArchive, kInto, "VOVARU");
    ASSERT_FALSE(unzipped.has_value());
    EXPECT_EQ(unzipped.error().Text(), inspected.error().Text());
    EXPECT_TRUE(NothingUnpacked());
  }
}

TEST_F(LocalHeaderTest, ALocalHeaderIsReadAsLibzipWritesItAndAsStreamingWritersDo) {
  // Sizes and CRC-32 left to a data descriptor after the data: 0 in the header.
  const std::string content(5000, 'd');
  test::ArchiveMaker(archive_).File("VOVARU/streamed.txt", content).Close();
  test::LieAbout(archive_, "VOVARU/streamed.txt",
                 {.size = 0, .compressedSize = 0, .crc = 0, .flags = 8, .inDirectory = false});
  ASSERT_TRUE(InspectPackage("t", kArchive, kInto, "VOVARU").has_value());
  ASSERT_TRUE(Unzip("t", kArchive, kInto, "VOVARU").has_value());
  EXPECT_EQ(test::ReadFile(machine_.Drive("Program Files (x86)/VOVARU/streamed.txt")), content);
  fs::remove_all(machine_.Drive("Program Files (x86)"));
  // Zip64 sizes in the local header's own field: read there, and held to the directory's.
  test::MachineTool({"large-package", "--size", "1000", "--out", archive_.string()});
  ASSERT_TRUE(InspectPackage("t", kArchive, kInto, "VOVARU").has_value());
  std::string bytes = test::ReadFile(archive_);
  const std::size_t unpacked = 30 + std::string("VOVARU/large.bin").size() + 4;
  ASSERT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
  ASSERT_EQ(bytes[unpacked], static_cast<char>(1000 & 0xFF));
  bytes[unpacked] = 12;
  bytes[unpacked + 1] = 0;
  test::WriteText(archive_, bytes);
  const auto refused = InspectPackage("t", kArchive, kInto, "VOVARU");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(),
              HasSubstr("its local header declares 12 bytes (1000 compressed"));
}

}  // namespace
}  // namespace fendrel::utils

// Unpacking the legacy package on a stand-in machine: archives made here with
// libzip, entries of every kind a package or a hostile archive can hold.

#include "plugin/utils/unzip.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/machine.hpp"
#include "support/zip_archive.hpp"

namespace fendrel::utils {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Builds zip archives on a simulated Windows drive, then runs InspectPackage and Unzip on them and
// compares results, error texts and the files left on disk. The fixture maps Windows paths such as
// C:\Talvora to real folders through machine_.Drive, so the tests pass Windows paths to the code
// and look at the real ones themselves. Tests create the archive's parent folder first, then write
// the archive and close it before it is read. Refusals come in two kinds: those found from the
// entries' records, which must leave the destination untouched, and those found while bytes are
// unpacked, which may leave earlier files behind.
class UnzipTest : public ::testing::Test {
 protected:
  UnzipTest() : machine_("unzip") {}

  unsigned Mode(const fs::path& path) const {
    // lstat reads the entry itself, so a link would show its own mode and not its target's. The
    // zeroed struct makes the result 0 if the call fails, since the expectation below does not
    // stop the function.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // Drops the file type bits and keeps the permissions: 0100755 becomes 0755.
    return info.st_mode & 07777;
  }

  test::StandInMachine machine_;
  // Must stay below machine_: members are initialised in order of declaration, and this path is
  // computed from it.
  const fs::path archive_ = machine_.Drive("Talvora/setup/package.zip");
};

// Entries given a mode must keep it, and those without one must come out as 0644 for a file and
// 0777 for a folder. The destination does not exist beforehand, so Unzip has to create it.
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
  // The entry was named VOVARU/../VOVARU/back.txt. The name goes up one level and down again,
  // which stays inside the destination, so it is accepted and lands in VOVARU.
  EXPECT_EQ(test::ReadFile(root / "back.txt"), "inside after cleaning");
  EXPECT_EQ(Mode(root / "bin/agent.sh"), 0755u);
  EXPECT_EQ(Mode(root / "PexoMobile.ini"), 0644u);
  EXPECT_EQ(Mode(root / "Uninstall/uninstall.xml"), 0444u);
  EXPECT_EQ(Mode(root / "Empty"), 0777u);
  EXPECT_TRUE(fs::is_directory(root / "Empty"));
}

TEST_F(UnzipTest, AnEntryOutsideTheDestinationRefusesTheArchiveBeforeAnythingIsWritten) {
  // The names climb with "..", start at a root, name a drive or name a network share, with both
  // kinds of slash. VOVARU/../../evil.txt goes down one folder and up two, so it ends one level
  // above the destination. C:evil.txt has no slash but still names a drive.
  for (const std::string hostile :
       {"../evil.txt", "VOVARU/../../evil.txt", "/evil.txt", "\\evil.txt", "C:/evil.txt",
        "C:evil.txt", "//server/share/evil.txt", "\\\\server\\share\\evil.txt"}) {
    SCOPED_TRACE(hostile);
    // Empties the drive so that nothing left from the previous name can affect this round. The
    // archive's folder goes with it and is made again on the next line.
    fs::remove_all(machine_.Drive(""));
    fs::create_directories(archive_.parent_path());
    test::ArchiveMaker(archive_)
        .File("VOVARU/first.txt", "written")
        .File(hostile, "escaped")
        .File("VOVARU/last.txt", "never reached")
        .Close();
    auto unzipped = Unzip("t", "C:\\Talvora\\setup\\package.zip", "C:\\Program Files (x86)");
    ASSERT_FALSE(unzipped.has_value());
    // The error must quote the name as the archive gives it, not a cleaned form.
    EXPECT_THAT(unzipped.error().Text(), HasSubstr("\"" + hostile + "\""));
    // Refused whole: nothing of the archive is written.
    EXPECT_FALSE(fs::exists(machine_.Drive("Program Files (x86)/VOVARU")));
    // Searches the whole machine and not just the destination, because an escaped file would land
    // somewhere else.
    for (const auto& entry : fs::recursive_directory_iterator(machine_.root())) {
      EXPECT_NE(entry.path().filename(), "evil.txt") << entry.path();
    }
  }
}

TEST_F(UnzipTest, ALinkEntryIsWrittenAsAFileHoldingItsTarget) {
  fs::create_directories(archive_.parent_path());
  test::ArchiveMaker(archive_).Link("VOVARU/escape", "/etc").Close();
  ASSERT_TRUE(Unzip("t", "C:\\Talvora\\setup\\package.zip", "C:\\Program Files (x86)").has_value());
  const fs::path link = machine_.Drive("Program Files (x86)/VOVARU/escape");
  // is_symlink looks at the entry itself without following it, so a real link to /etc would be
  // caught here.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(test::ReadFile(link), "/etc");
  EXPECT_EQ(Mode(link), 0644u);
}

TEST_F(UnzipTest, AnEntryThroughALinkEntryIsRefusedBeforeAnythingIsWritten) {
  fs::create_directories(archive_.parent_path());
  test::ArchiveMaker(archive_)
      .Link("VOVARU/escape", "/etc")
      .File("VOVARU/escape/passwd", "through the link")
      .Close();
  auto unzipped = Unzip("t", "C:\\Talvora\\setup\\package.zip", "C:\\Program Files (x86)");
  // The second entry needs a folder where the first puts a file: refused by
  // the check, and nothing reaches /etc or the destination.
  ASSERT_FALSE(unzipped.has_value());
  // The message names both entries, the one refused and the one it conflicts with.
  EXPECT_THAT(unzipped.error().Text(),
              HasSubstr("Refused archive entry \"VOVARU/escape/passwd\": it needs a folder where "
                        "entry \"VOVARU/escape\" puts a file"));
  EXPECT_FALSE(fs::exists(machine_.Drive("Program Files (x86)/VOVARU")));
}

TEST_F(UnzipTest, FailuresToOpenAreReported) {
  fs::create_directories(archive_.parent_path());
  // The file exists but is not a zip archive, which separates this failure from the missing file
  // further down.
  test::WriteText(archive_, "not a zip archive");
  auto notZip = Unzip("t", "C:\\Talvora\\setup\\package.zip", "C:\\Program Files (x86)");
  ASSERT_FALSE(notZip.has_value());
  EXPECT_THAT(notZip.error().Text(), testing::StartsWith(" Failed to open zip file, error:  "));
  auto notZipInspected =
      InspectPackage("t", "C:\\Talvora\\setup\\package.zip", "C:\\Program Files (x86)");
  ASSERT_FALSE(notZipInspected.has_value());
  // Inspection and unpacking must report the same failure in the same words.
  EXPECT_EQ(notZipInspected.error().Text(), notZip.error().Text());
  auto missing = Unzip("t", "C:\\Talvora\\setup\\missing.zip", "C:\\Program Files (x86)");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(), HasSubstr("No such file"));
}

// A name Windows would not take as it stands: refused before the agent is
// stopped, whatever else the package holds, with nothing written.
TEST_F(UnzipTest, InspectionRefusesEveryNameWindowsWouldNotTakeAsItStands) {
  // The before and after lists place other entries around the refused one, as a conflict may be
  // with an earlier or a later entry. Names are compared after cleaning and without letter case:
  // VOVARU/x/../k/y.txt becomes VOVARU/k/y.txt, which needs a folder k, while the later file is
  // named with the Kelvin sign U+212A, which folds to k. Superscript digits count as device
  // numbers, so COM followed by U+00B9 is refused like COM1.
  const struct {
    std::vector<std::string> before;
    std::string entry;
    std::vector<std::string> after;
    const char* why;
  } rows[] = {
      {{}, "VOVARU/a.exe:stream", {}, "as a stream of a file"},
      {{}, "VOVARU/version.txt::$DATA", {}, "as a stream of a file"},
      {{}, "VOVARU/bin:x/a.dll", {}, "as a stream of a file"},
      {{}, "VOVARU/COM\u00b9", {}, "as a device or another name"},
      {{}, "VOVARU/LPT\u00b9.txt", {}, "as a device or another name"},
      {{}, "VOVARU/lpt\u00b3/a.txt", {}, "as a device or another name"},
      {{}, "VOVARU/COM0.log", {}, "as a device or another name"},
      {{}, "VOVARU/CONIN$", {}, "as a device or another name"},
      {{}, "VOVARU/conout$.txt", {}, "as a device or another name"},
      {{}, "VOVARU/aux .txt", {}, "as a device or another name"},
      {{}, "VOVARU/folder./a.txt", {}, "as a device or another name"},
      {{}, "VOVARU/a<b", {}, "a character Windows refuses"},
      {{}, "VOVARU/a>b", {}, "a character Windows refuses"},
      {{}, "VOVARU/a|b", {}, "a character Windows refuses"},
      {{}, "VOVARU/a?b", {}, "a character Windows refuses"},
      {{}, "VOVARU/a*b", {}, "a character Windows refuses"},
      {{}, "VOVARU/a\"b", {}, "a character Windows refuses"},
      {{}, "VOVARU/tab\there", {}, "a control character"},
      {{}, "VOVARU/cr\rhere.txt", {}, "a control character"},
      {{}, "VOVARU/line\nbreak/a.txt", {}, "a control character"},
      {{"VOVARU/\u00e9.txt"}, "VOVARU/\u00c9.txt", {}, "an earlier entry names the same file"},
      {{"VOVARU/\u03c3.txt"}, "VOVARU/\u03c2.txt", {}, "an earlier entry names the same file"},
      {{"VOVARU/k.txt"}, "VOVARU/\u212a.TXT", {}, "an earlier entry names the same file"},
      {{"VOVARU/\u0414\u0430/a"},
       "VOVARU/\u0434\u0410/A",
       {},
       "an earlier entry names the same file"},
      {{"VOVARU/Program Files/a.txt"},
       "VOVARU/PROGRA~1/b.txt",
       {},
       "Windows may take \"PROGRA~1\" for the short name of \"Program Files\""},
      {{},
       "VOVARU/progra~2/b.txt",
       {"VOVARU/Program Files/a.txt"},
       "Windows may take \"progra~2\" for the short name of \"Program Files\""},
      {{"VOVARU/Document Final.txt"}, "VOVARU/DOCUME~1.TXT", {}, "for the short name of"},
      {{"VOVARU/Program Notes.txt"}, "VOVARU/PR3A2F~1.TXT", {}, "for the short name of"},
      // A file and a folder of the same path, in either order, any letter case.
      {{"VOVARU/bin"},
       "VOVARU/bin/a.dll",
       {},
       "it needs a folder where entry \"VOVARU/bin\" puts a file"},
      {{}, "VOVARU/Bin/a.dll", {"VOVARU/bIN"}, "it needs a folder where entry \"VOVARU/bIN\""},
      {{"VOVARU/logs"}, "VOVARU/LOGS/", {}, "it needs a folder where entry \"VOVARU/logs\""},
      {{"VOVARU/a/b"}, "VOVARU/A/B/c/d.txt", {}, "it needs a folder where entry \"VOVARU/a/b\""},
      {{"VOVARU/\u00c9t\u00e9"}, "VOVARU/\u00e9T\u00c9/x.txt", {}, "it needs a folder where entry"},
      {{}, "VOVARU/\u03c3/x.txt", {"VOVARU/\u03a3"}, "it needs a folder where entry"},
      {{}, "VOVARU/x/../k/y.txt", {"VOVARU/\u212a"}, "it needs a folder where entry"},
  };
  fs::create_directories(archive_.parent_path());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.entry);
    {
      // The inner block ends the maker's life before the archive is inspected.
      test::ArchiveMaker archive(archive_);
      // Each archive starts with an ordinary entry, so a refusal has to pick out the right one.
      archive.File("VOVARU/version.txt", "YUPA 9\r\n");
      for (const std::string& name : row.before) archive.File(name, "before");
      archive.File(row.entry, "refused");
      for (const std::string& name : row.after) archive.File(name, "after");
      archive.Close();
    }
    const auto inspected =
        InspectPackage("t", "C:\\Talvora\\setup\\package.zip", "C:\\Program Files (x86)", "VOVARU");
    ASSERT_FALSE(inspected.has_value());
    // The refusal must name the row's own entry even when its counterpart comes later.
    // VOVARU/Bin/a.dll is blamed, not the file VOVARU/bIN that follows it.
    EXPECT_THAT(inspected.error().Text(), HasSubstr("Refused archive entry \"" + row.entry + "\""));
    EXPECT_THAT(inspected.error().Text(), HasSubstr(row.why));
    EXPECT_FALSE(fs::exists(machine_.Drive("Program Files (x86)")));
    // Unpacking checks again, through the same code.
    const auto unzipped =
        Unzip("t", "C:\\Talvora\\setup\\package.zip", "C:\\Program Files (x86)", "VOVARU");
    ASSERT_FALSE(unzipped.has_value());
    EXPECT_EQ(unzipped.error().Text(), inspected.error().Text());
    EXPECT_FALSE(fs::exists(machine_.Drive("Program Files (x86)")));
  }
}

TEST_F(UnzipTest, NamesThatDoNotCollideOnWindowsAreUnpacked) {
  // Near misses of the refused names. PROGRA~1 and Program Files may coexist in different folders,
  // and PROGRA~1.TXT has an extension that a short name of Program Files would lack. README.TXT
  // already fits the 8.3 form, so README~1.TXT is not taken for its short name. CONSOLE and COM10
  // merely begin like devices, and $DATA without a colon names no stream.
  const std::vector<std::string> names = {
      "VOVARU/\u00e9.txt",
      "VOVARU/e.txt",
      "VOVARU/\u65e5\u672c\u8a9e/\u30d5\u30a1\u30a4\u30eb.txt",
      "VOVARU/Pr\u00fcfung \u2713/Stra\u00dfe.txt",
      "VOVARU/strasse.txt",
      "VOVARU/\u0130.txt",
      "VOVARU/i.txt",
      "VOVARU/a/PROGRA~1/x.txt",
      "VOVARU/b/Program Files/y.txt",
      "VOVARU/PROGRA~1.TXT",
      "VOVARU/Program Files",
      "VOVARU/README~1.TXT",
      "VOVARU/README.TXT",
      "VOVARU/CONSOLE.txt",
      "VOVARU/COM10",
      "VOVARU/.hidden",
      "VOVARU/a.b.c",
      "VOVARU/$DATA",
  };
  fs::create_directories(archive_.parent_path());
  {
    test::ArchiveMaker archive(archive_);
    // Each file holds its own name, so if two entries landed on one path, the read at the end
    // would show the wrong name.
    for (const std::string& name : names) archive.File(name, name);
    archive.Close();
  }
  const auto inspected =
      InspectPackage("t", "C:\\Talvora\\setup\\package.zip", "C:\\Program Files (x86)", "VOVARU");
  ASSERT_TRUE(inspected.has_value()) << inspected.error().Text();
  // Folders that exist only as part of a file's path are not counted, so the count equals the
  // number of names.
  EXPECT_EQ(inspected->entries, names.size());
  const auto unzipped =
      Unzip("t", "C:\\Talvora\\setup\\package.zip", "C:\\Program Files (x86)", "VOVARU");
  ASSERT_TRUE(unzipped.has_value()) << unzipped.error().Text();
  for (const std::string& name : names) {
    EXPECT_EQ(test::ReadFile(machine_.Drive("Program Files (x86)/" + name)), name);
  }
}

TEST_F(UnzipTest, InspectionCountsTheEntriesAndTheirUnpackedSizeWritingNothing) {
  fs::create_directories(archive_.parent_path());
  test::ArchiveMaker(archive_)
      .Folder("VOVARU/")
      .File("VOVARU/a.txt", "12345")
      .File("VOVARU/bin/agent.dll", std::string(300000, 'x'))  // deflated to little
      .File("VOVARU/empty", "")
      .Folder("VOVARU/logs/")
      .Close();
  const auto inspected =
      InspectPackage("t", "C:\\Talvora\\setup\\package.zip", "C:\\Program Files (x86)", "VOVARU");
  ASSERT_TRUE(inspected.has_value()) << inspected.error().Text();
  // Two folders and three files make 5 entries; the empty file counts too.
  EXPECT_EQ(inspected->entries, 5u);
  // 5 bytes of a.txt, 300000 of agent.dll and 0 of the empty file. Folders add nothing.
  EXPECT_EQ(inspected->unpackedBytes, 300005u);
  // Shows that the archive itself is far smaller, so the total above cannot have come from its
  // packed size.
  EXPECT_LT(fs::file_size(archive_), 10000u);
  EXPECT_FALSE(fs::exists(machine_.Drive("Program Files (x86)")));
}

// The central directory's record of one entry, changed where a hostile or
// broken archive lies: its flags, its method or its unpacked size.
void PatchCentralRecord(const fs::path& archive, std::size_t offset, std::uint32_t value,
                        int width) {
  std::string bytes = test::ReadFile(archive);
  // Finds the first central directory record by its signature. That is the right one because the
  // archives patched here have a single entry and contents that do not contain these bytes.
  const std::size_t record = bytes.find("PK\x01\x02");
  // A failed ASSERT returns from this helper and not from the calling test, and it needs the
  // function to return void.
  ASSERT_NE(record, std::string::npos);
  for (int i = 0; i < width; ++i) {
    // Zip fields are little-endian, so the lowest byte goes first: 7 with a width of 4 becomes 07
    // 00 00 00.
    bytes[record + offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  // Bytes are replaced in place and the length stays the same, so the offsets stored in the
  // archive still hold.
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(UnzipTest, AnEntryWhoseSizesCannotBeTrustedOrWhichCannotBeUnpackedIsRefused) {
  // Each row overwrites one field after the archive is made. "stored" has 6 bytes, so a claim of 7
  // contradicts it. 0xFFFFFFF0 is 4294967280, just below 0xFFFFFFFF, which zip reserves to say
  // that the size is in a ZIP64 field.
  const struct {
    std::string content;
    std::size_t offset;  // in the central directory's record
    std::uint32_t value;
    int width;
    const char* why;
  } rows[] = {
      {"stored", 24, 7, 4, "it claims 7 bytes unpacked from 6 bytes"},
      {std::string(100000, 'a'), 24, 0xFFFFFFF0u, 4, "it claims 4294967280 bytes unpacked from"},
      {"stored", 10, 12, 2, "compressed with method 12, which cannot be unpacked here"},
      {"stored", 8, 1, 2, "it is encrypted"},
  };
  fs::create_directories(archive_.parent_path());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // The maker is closed within this statement, so the file is complete before it is patched.
    test::ArchiveMaker(archive_).File("VOVARU/lies.bin", row.content).Close();
    PatchCentralRecord(archive_, row.offset, row.value, row.width);
    const auto inspected =
        InspectPackage("t", "C:\\Talvora\\setup\\package.zip", "C:\\Program Files (x86)", "VOVARU");
    ASSERT_FALSE(inspected.has_value());
    EXPECT_THAT(inspected.error().Text(), HasSubstr("Refused archive entry \"VOVARU/lies.bin\": "));
    EXPECT_THAT(inspected.error().Text(), HasSubstr(row.why));
  }
}

// The checksum zip stores for an entry, computed by zlib from a start value of 0. The length is
// narrowed to uInt, which is ample for the 200000 bytes passed here.
std::uint32_t Crc(const std::string& bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The bytes under a folder, every file's size summed.
std::uintmax_t BytesUnder(const fs::path& root) {
  std::uintmax_t bytes = 0;
  // A missing folder counts as 0 bytes; the directory iterator would throw on it.
  if (!fs::exists(root)) return bytes;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

// An entry whose records agree with each other but not with its bytes: the
// check before the stop cannot see it, the unpacking counts and refuses it,
// and no byte past what it declares reaches the disk.
TEST_F(UnzipTest, AnEntryThatGivesOtherBytesThanItDeclaresIsRefusedWhileItIsWritten) {
  // 3 << 20 is 3145728 bytes, or 3 MiB. Zeros deflate very well, so a tiny entry can unpack to far
  // more than it declares.
  const std::string bomb(3 << 20, '\0');  // deflated to a few KiB
  const std::string text(200000, 't');
  const std::string shortOne(1000, 'a');
  // The declared field is the most that may reach the disk for the entry. In the CRC row the size
  // is honest and the checksum has its lowest bit flipped, so it is certain to differ from the
  // real one. In the last row 1000 bytes are held and 2000 declared, so the shortfall shows up
  // when the data ends.
  const struct {
    const char* name;
    std::string content;
    test::EntryLie lie;
    std::uint64_t declared;
    std::string why;
  } rows[] = {
      {"declares 0 bytes, inflates to 3 MiB",
       bomb,
       {.size = 0},
       0,
       "it unpacks to more than the 0 bytes it declares"},
      {"declares 100 bytes, inflates to 3 MiB",
       bomb,
       {.size = 100},
       100,
       "it unpacks to more than the 100 bytes it declares"},
      {"declares a CRC-32 its bytes do not have",
       text,
       {.crc = Crc(text) ^ 1},
       text.size(),
       fmt::format("its bytes have the CRC-32 {:08x}, not the {:08x} it declares", Crc(text),
                   Crc(text) ^ 1)},
      {"declares more bytes than it holds",
       shortOne,
       {.size = 2000},
       2000,
       "it unpacks to 1000 bytes, fewer than the 2000 it declares"},
  };
  fs::create_directories(archive_.parent_path());
  const fs::path out = machine_.Drive("Program Files (x86)");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A refused unpacking leaves files behind, so each round must start from an empty destination.
    fs::remove_all(out);
    test::ArchiveMaker(archive_)
        .File("VOVARU/version.txt", "YUPA 9\r\n")
        .File("VOVARU/data/lies.bin", row.content)
        .File("VOVARU/last.txt", "never reached")
        .Close();
    // Runs after Close, because it changes the records of the finished archive.
    test::LieAbout(archive_, "VOVARU/data/lies.bin", row.lie);
    const auto inspected =
        InspectPackage("t", "C:\\Talvora\\setup\\package.zip", "C:\\Program Files (x86)", "VOVARU");
    // Inspection has to succeed here, otherwise the refusal below would not show that unpacking
    // does its own check.
    ASSERT_TRUE(inspected.has_value()) << inspected.error().Text();
    const auto unzipped =
        Unzip("t", "C:\\Talvora\\setup\\package.zip", "C:\\Program Files (x86)", "VOVARU");
    ASSERT_FALSE(unzipped.has_value());
    EXPECT_THAT(unzipped.error().Text(),
                HasSubstr("Refused archive entry \"VOVARU/data/lies.bin\": " + row.why));
    // Nothing past the declared size was written, and nothing after the entry.
    EXPECT_LE(fs::file_size(out / "VOVARU/data/lies.bin"), row.declared);
    // The total adds up declared sizes. With 100 declared it is 8 for version.txt, 100 for
    // lies.bin and 13 for last.txt, which makes 121, whatever the data really inflates to.
    EXPECT_LE(BytesUnder(out), inspected->unpackedBytes);
    // The entry after the refused one must not be written, so unpacking stops at the first
    // refusal.
    EXPECT_FALSE(fs::exists(out / "VOVARU/last.txt"));
  }
}

// The same archive is tried on both sides of the limit. Its files declare 1000 and 2000 bytes and
// the folder adds none, so 2999 refuses it and 3000 lets it through: the limit itself is still
// allowed.
TEST_F(UnzipTest, APackageDeclaringMoreThanTheBytesAllowedIsRefusedBeforeAnythingIsWritten) {
  fs::create_directories(archive_.parent_path());
  test::ArchiveMaker(archive_)
      .Folder("VOVARU/")
      .File("VOVARU/a.bin", std::string(1000, 'a'))
      .File("VOVARU/b.bin", std::string(2000, 'b'))
      .Close();
  const auto refused = Unzip("t", "C:\\Talvora\\setup\\package.zip", "C:\\Program Files (x86)",
                             "VOVARU", kDefaultMaxPackageEntries, 2999);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "Refused package: its entries declare 3000 bytes unpacked, more than the 2999 allowed");
  // The sizes are added up before the destination is created, so not even the folder may exist.
  EXPECT_FALSE(fs::exists(machine_.Drive("Program Files (x86)")));
  const auto unzipped = Unzip("t", "C:\\Talvora\\setup\\package.zip", "C:\\Program Files (x86)",
                              "VOVARU", kDefaultMaxPackageEntries, 3000);
  ASSERT_TRUE(unzipped.has_value()) << unzipped.error().Text();
  // The bytes on disk match the declared total, so the accepted package was unpacked in full.
  EXPECT_EQ(BytesUnder(machine_.Drive("Program Files (x86)")), 3000u);
}

}  // namespace
}  // namespace fendrel::utils

// The package check's own reading of the central directory, held against
// libzip's (which the unpacking uses): archives made with libzip, by
// fendrel-machine, and byte by byte for what libzip never writes (CP437 names,
// zip64 records for small sizes, InfoZIP's 16-bit counts, broken directories).
// And what the check needs the whole directory for: the cap on the entries,
// and memory that does not grow with them.

#include "plugin/utils/package_inspect.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/utils/unzip.hpp"
#include "support/files.hpp"
#include "support/machine.hpp"
#include "support/zip_archive.hpp"

namespace fendrel::utils {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

constexpr char kPackage[] = "C:\\Talvora\\setup\\package.zip";
constexpr char kDestination[] = "C:\\Program Files (x86)";
constexpr std::uint32_t kAll32 = 0xFFFFFFFF;

constexpr std::string_view kCentral = "PK\x01\x02";
constexpr std::string_view kEnd = "PK\x05\x06";
constexpr std::string_view kLocator = "PK\x06\x07";

std::uint32_t TestCrc(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? 0xEDB88320 ^ (crc >> 1) : crc >> 1;
  }
  return crc ^ 0xFFFFFFFF;
}

// Little-endian fields, one after another.
class Fields {
 public:
  Fields& u16(std::uint64_t value) { return Put(value, 2); }
  Fields& u32(std::uint64_t value) { return Put(value, 4); }
  Fields& u64(std::uint64_t value) { return Put(value, 8); }
  Fields& text(std::string_view value) {
    bytes_.append(value);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  Fields& Put(std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return *this;
  }
  std::string bytes_;
};

// An entry written byte by byte, its data stored as it is.
struct RawEntry {
  std::string name;  // the bytes the records hold
  std::string data;
  std::uint16_t flags = 0;
  std::uint16_t madeBy = (3 << 8) | 20;  // Unix
  std::uint32_t attributes = 0100644u << 16;
  std::string extra;  // the central record's extra fields
  std::string comment;
  bool zip64 = false;  // sizes and offset in a zip64 field only
};

struct RawEnd {
  bool zip64 = false;                     // a zip64 end record and its locator
  std::optional<std::uint64_t> declared;  // the count declared (a classic one: in 16 bits)
  std::string afterDirectory;             // counted in the directory's size
  std::string comment;
};

// A Unicode path field for the raw name `raw`: `name` when `crc` is `raw`'s.
std::string UnicodePath(std::string_view name, std::uint32_t crc) {
  return Fields().u16(0x7075).u16(5 + name.size()).text("\x01").u32(crc).text(name).bytes();
}

std::string ZipBytes(const std::vector<RawEntry>& entries, const RawEnd& end = {}) {
  Fields out;
  std::vector<std::uint64_t> offsets;
  for (const RawEntry& entry : entries) {
    offsets.push_back(out.size());
    const std::uint64_t size = entry.data.size();
    out.u32(0x04034b50).u16(entry.zip64 ? 45 : 20).u16(entry.flags).u16(0).u16(0).u16(0);
    out.u32(TestCrc(entry.data));
    out.u32(entry.zip64 ? kAll32 : size).u32(entry.zip64 ? kAll32 : size);
    out.u16(entry.name.size()).u16(entry.zip64 ? 20 : 0).text(entry.name);
    if (entry.zip64) out.u16(1).u16(16).u64(size).u64(size);
    out.text(entry.data);
  }
  const std::uint64_t directory = out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RawEntry& entry = entries[i];
    const std::uint64_t size = entry.data.size();
    std::string extra;
    if (entry.zip64) extra = Fields().u16(1).u16(24).u64(size).u64(size).u64(offsets[i]).bytes();
    extra += entry.extra;
    out.u32(0x02014b50).u16(entry.madeBy).u16(entry.zip64 ? 45 : 20).u16(entry.flags);
    out.u16(0).u16(0).u16(0).u32(TestCrc(entry.data));
    out.u32(entry.zip64 ? kAll32 : size).u32(entry.zip64 ? kAll32 : size);
    out.u16(entry.name.size()).u16(extra.size()).u16(entry.comment.size()).u16(0).u16(0);
    out.u32(entry.attributes).u32(entry.zip64 ? kAll32 : offsets[i]);
    out.text(entry.name).text(extra).text(entry.comment);
  }
  out.text(end.afterDirectory);
  const std::uint64_t size = out.size() - directory;
  const std::uint64_t count = end.declared.value_or(entries.size());
  if (end.zip64) {
    const std::uint64_t record = out.size();
    out.u32(0x06064b50).u64(44).u16(45).u16(45).u32(0).u32(0);
    out.u64(count).u64(count).u64(size).u64(directory);
    out.u32(0x07064b50).u32(0).u64(record).u32(1);
    out.u32(0x06054b50).u16(0).u16(0).u16(0xFFFF).u16(0xFFFF).u32(kAll32).u32(kAll32);
  } else {
    out.u32(0x06054b50).u16(0).u16(0).u16(count & 0xFFFF).u16(count & 0xFFFF);
    out.u32(size).u32(directory);
  }
  out.u16(end.comment.size()).text(end.comment);
  return out.bytes();
}

// An entry in one line, to compare listings.
std::string Line(const PackageEntry& entry) {
  return fmt::format(
      "{} size={} packed={} crc={:08x} method={} encrypted={} system={} attributes={:o}",
      entry.name, entry.size, entry.compressedSize, entry.crc, entry.method, entry.encrypted,
      entry.system, entry.attributes);
}

// The entries as libzip lists them, or nothing when it does not open the archive.
std::optional<std::vector<std::string>> LibzipListing(const fs::path& host) {
  int code = 0;
  zip_t* archive = zip_open(host.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) return std::nullopt;
  std::vector<std::string> lines;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    EXPECT_EQ(zip_stat_index(archive, index, 0, &stat), 0);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    EXPECT_EQ(zip_file_get_external_attributes(archive, index, 0, &system, &attributes), 0);
    lines.push_back(Line({.name = zip_get_name(archive, index, 0),
                          .size = stat.size,
                          .compressedSize = stat.comp_size,
                          .crc = stat.crc,
                          .method = stat.comp_method,
                          .encrypted = stat.encryption_method != ZIP_EM_NONE,
                          .system = system,
                          .attributes = attributes}));
  }
  zip_discard(archive);
  return lines;
}

// The entries as the check lists them, or its error.
Result<std::vector<std::string>> OurListing(const std::string& archive,
                                            std::uint64_t maxEntries = kNoEntryCap) {
  std::vector<std::string> lines;
  auto listed = ListPackageEntries(
      archive,
      [&](const PackageEntry& entry) -> Result<> {
        lines.push_back(Line(entry));
        return {};
      },
      maxEntries);
  if (!listed) return Fail(listed.error());
  EXPECT_EQ(*listed, lines.size());
  return lines;
}

class PackageInspectTest : public ::testing::Test {
 protected:
  PackageInspectTest() : machine_("inspect") { fs::create_directories(archive_.parent_path()); }

  void Write(const std::string& bytes) const { test::WriteText(archive_, bytes); }

  // Lists the package both ways: the same entries, in the same order.
  void ExpectListedAsLibzipLists(const std::string& archive, const fs::path& host) const {
    const auto theirs = LibzipListing(host);
    ASSERT_TRUE(theirs.has_value()) << "libzip does not open it";
    const auto ours = OurListing(archive);
    ASSERT_TRUE(ours.has_value()) << ours.error().Text();
    EXPECT_EQ(*ours, *theirs);
  }

  bool NothingUnpacked() const { return !fs::exists(machine_.Drive("Program Files (x86)")); }

  test::StandInMachine machine_;
  const fs::path archive_ = machine_.Drive("Talvora/setup/package.zip");
};

TEST_F(PackageInspectTest, ListsAPackageMadeWithLibzipAsLibzipDoes) {
  test::ArchiveMaker(archive_)
      .Folder("VOVARU/")
      .File("VOVARU/PexoMobile.ini", "[MACHINE_INFO]\r\n")
      .File("VOVARU/bin/agent.sh", "#!/bin/sh\n", 0100755)
      .File("VOVARU/Uninstall/uninstall.xml", "<x/>", 0100444)
      .File("VOVARU/\u65e5\u672c\u8a9e/\u00e9t\u00e9 \u2713.txt", "utf-8 names")
      .File("VOVARU/empty", "")
      .File("VOVARU/big.dll", std::string(300000, 'x'))
      .Link("VOVARU/current", "bin")
      .Folder("VOVARU/logs/")
      .Close();
  ExpectListedAsLibzipLists(kPackage, archive_);
}

TEST_F(PackageInspectTest, ListsTheStandInAgentsPackageAsLibzipDoes) {
  const fs::path out = machine_.folder() / "published";
  test::MachineTool({"package", "--edition", "YUPA", "--version", "2", "--read-only-file", "--out",
                     out.string()});
  fs::copy_file(out / "VOVARU.zip", archive_);
  ExpectListedAsLibzipLists(kPackage, archive_);
  const auto inspected = InspectPackage("t", kPackage, kDestination, "VOVARU");
  ASSERT_TRUE(inspected.has_value()) << inspected.error().Text();
  EXPECT_GT(inspected->entries, 10u);
}

// scripts/test-windows unpacks the same package under Wine (win_large_package_test).
TEST_F(PackageInspectTest, ListsAZip64PackagePast4GiBAsLibzipDoes) {
  constexpr std::uint64_t kMember = (std::uint64_t{5} << 30) + 123;
  test::MachineTool(
      {"large-package", "--size", std::to_string(kMember), "--out", archive_.string()});
  ASSERT_GT(fs::file_size(archive_), kMember);
  ExpectListedAsLibzipLists(kPackage, archive_);
  const auto inspected = InspectPackage("t", kPackage, kDestination, "VOVARU");
  ASSERT_TRUE(inspected.has_value()) << inspected.error().Text();
  EXPECT_EQ(inspected->entries, 2u);
  EXPECT_EQ(inspected->unpackedBytes, kMember + 7);
}

TEST_F(PackageInspectTest, ListsZip64RecordsOfSmallSizesAndCommentsAsLibzipDoes) {
  std::vector<RawEntry> entries = {
      {.name = "VOVARU/a.txt", .data = "zip64 sizes", .zip64 = true},
      {.name = "VOVARU/b.txt", .data = "classic sizes", .comment = "an entry's comment"},
      {.name = "VOVARU/c.txt", .data = "", .zip64 = true},
  };
  Write(ZipBytes(entries, {.zip64 = true, .comment = "the archive's comment"}));
  ExpectListedAsLibzipLists(kPackage, archive_);
  // Padding after the last extra field, as aligned APKs carry.
  entries[1].extra = std::string(3, '\0');
  Write(ZipBytes(entries));
  ExpectListedAsLibzipLists(kPackage, archive_);
}

// The names as libzip gives them, which is where the unpacking writes: CP437
// where the bytes are not UTF-8 and not marked so, a NUL as a blank, the
// Unicode path field where its CRC is the name's.
TEST_F(PackageInspectTest, NamesEntriesAsLibzipDoes) {
  const std::string renamed = "VOVARU/old-name.txt";
  const std::vector<RawEntry> entries = {
      {.name = "VOVARU/caf\x82.txt", .data = "cp437"},
      {.name = "VOVARU/\xE2\x9C\x93 unmarked.txt", .data = "utf-8 by its shape"},
      {.name = "VOVARU/marked-\xC3\xA9.txt", .data = "utf-8", .flags = 0x0800},
      {.name = "VOVARU/smile\x01.txt", .data = "a control code read as CP437"},
      {.name = std::string("VOVARU/nul\0byte.txt", 19), .data = "a NUL"},
      {.name = renamed,
       .data = "unicode path",
       .extra = UnicodePath("VOVARU/neu-\xC3\xBC.txt", TestCrc(renamed))},
      {.name = "VOVARU/kept.txt", .data = "a stale unicode path", .extra = UnicodePath("x", 1)},
      {.name = "VOVARU/read-only.txt", .data = "made on Windows", .madeBy = 20, .attributes = 0x21},
  };
  Write(ZipBytes(entries));
  ExpectListedAsLibzipLists(kPackage, archive_);
  const auto unzipped = Unzip("t", kPackage, kDestination, "VOVARU");
  ASSERT_TRUE(unzipped.has_value()) << unzipped.error().Text();
  const fs::path out = machine_.Drive("Program Files (x86)/VOVARU");
  for (const char* name : {"caf\u00e9.txt", "\u2713 unmarked.txt", "marked-\u00e9.txt",
                           "smile\u263a.txt", "nul byte.txt", "neu-\u00fc.txt", "kept.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(out / name)) << name;
  }
  EXPECT_EQ(test::ReadFile(out / "neu-\u00fc.txt"), "unicode path");
}

// InfoZIP counts more than 65,535 entries without zip64 in 16 bits; libzip
// reads on while whole records follow.
TEST_F(PackageInspectTest, ListsAClassicDirectoryCountedIn16BitsAsLibzipDoes) {
  std::vector<RawEntry> entries;
  for (int i = 0; i < 65536 + 10; ++i) entries.push_back({.name = fmt::format("VOVARU/{}", i)});
  Write(ZipBytes(entries));
  const auto ours = OurListing(kPackage);
  ASSERT_TRUE(ours.has_value()) << ours.error().Text();
  EXPECT_EQ(ours->size(), entries.size());
  EXPECT_EQ(*ours, LibzipListing(archive_));
}

TEST_F(PackageInspectTest, AStoredZipInsideIsNotTakenForTheDirectory) {
  test::ArchiveMaker(machine_.folder() / "inner.zip").File("inner.txt", "inside").Close();
  const std::string bytes = ZipBytes(
      {{.name = "VOVARU/a.txt", .data = "a"},
       {.name = "VOVARU/inner.zip", .data = test::ReadFile(machine_.folder() / "inner.zip")}});
  // Its end record among the last bytes, where end records are looked for.
  ASSERT_NE(bytes.find(kEnd), bytes.rfind(kEnd));
  Write(bytes);
  ExpectListedAsLibzipLists(kPackage, archive_);
  const auto inspected = InspectPackage("t", kPackage, kDestination, "VOVARU");
  ASSERT_TRUE(inspected.has_value()) << inspected.error().Text();
  EXPECT_EQ(inspected->entries, 2u);
}

// A byte of a record or an end record changed, where a broken or hostile
// archive lies about its directory.
void Patch(std::string& bytes, std::string_view signature, std::size_t nth, std::size_t offset,
           std::uint64_t value, int width) {
  std::size_t at = bytes.find(signature);
  for (std::size_t i = 0; i < nth; ++i) at = bytes.find(signature, at + 1);
  ASSERT_NE(at, std::string::npos);
  for (int i = 0; i < width; ++i) {
    bytes[at + offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

TEST_F(PackageInspectTest, ADirectoryThatIsNotWhatItsEndRecordDeclaresIsRefused) {
  const std::vector<RawEntry> three = {
      {.name = "VOVARU/a.txt", .data = "a"},
      {.name = "VOVARU/b.txt", .data = "b"},
      {.name = "VOVARU/c.txt", .data = "c"},
  };
  const auto count = [](std::uint64_t n) {
    return [n](std::string& bytes) {
      Patch(bytes, kEnd, 0, 8, n, 2);
      Patch(bytes, kEnd, 0, 10, n, 2);
    };
  };
  const struct {
    const char* what;
    RawEnd end;
    std::function<void(std::string&)> patch;
    const char* why;
  } rows[] = {
      {"more entries declared", {}, count(4), "the central directory declares 4 entries, its"},
      {"fewer entries declared", {}, count(2), "the central directory declares 2 entries, its"},
      {"bytes after the last record",
       {.afterDirectory = std::string(10, '\0')},
       nullptr,
       "declares 3 entries in 184 bytes, its records end 10 bytes before"},
      {"more entries declared (zip64)",
       {.zip64 = true, .declared = 4},
       nullptr,
       "the central directory declares 4 entries in"},
      {"fewer entries declared (zip64)",
       {.zip64 = true, .declared = 2},
       nullptr,
       "declares 2 entries in 174 bytes, its records end 58 bytes before"},
      {"a record without its signature",
       {},
       [](std::string& bytes) { Patch(bytes, kCentral, 1, 3, 3, 1); },
       "entry 2 of the central directory has no signature"},
      {"a name past the directory",
       {},
       [](std::string& bytes) { Patch(bytes, kCentral, 1, 28, 500, 2); },
       "entry 2 runs past the end of the central directory"},
      {"a directory declared shorter",
       {},
       [](std::string& bytes) { Patch(bytes, kEnd, 0, 12, 173, 4); },
       "entry 3 runs past the end of the central directory"},
      {"a directory declared longer",
       {},
       [](std::string& bytes) { Patch(bytes, kEnd, 0, 12, 175, 4); },
       "the central directory runs past its end record"},
      {"a comment past the end",
       {.comment = "short"},
       [](std::string& bytes) { Patch(bytes, kEnd, 0, 20, 6, 2); },
       "the archive comment runs past the end of the file"},
      {"a zip64 locator pointing elsewhere",
       {.zip64 = true},
       [](std::string& bytes) { Patch(bytes, kLocator, 0, 8, 3, 8); },
       "no zip64 end record where its locator points"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string bytes = ZipBytes(three, row.end);
    if (row.patch) row.patch(bytes);
    Write(bytes);
    EXPECT_FALSE(LibzipListing(archive_).has_value()) << "libzip opens it";
    const auto inspected = InspectPackage("t", kPackage, kDestination, "VOVARU");
    ASSERT_FALSE(inspected.has_value());
    EXPECT_THAT(inspected.error().Text(), StartsWith(" Failed to open zip file, error:  "));
    EXPECT_THAT(inspected.error().Text(), HasSubstr(row.why));
    const auto unzipped = Unzip("t", kPackage, kDestination, "VOVARU");
    ASSERT_FALSE(unzipped.has_value());
    EXPECT_EQ(unzipped.error().Text(), inspected.error().Text());
    EXPECT_TRUE(NothingUnpacked());
  }
}

// Records libzip cannot read: it does not open the archive, the check names
// the entry.
TEST_F(PackageInspectTest, ARecordLibzipCannotReadIsRefused) {
  const struct {
    RawEntry entry;
    const char* why;
  } rows[] = {
      {{.name = "VOVARU/bad\xE9.txt", .flags = 0x0800}, "its name is marked UTF-8 but is not"},
      {{.name = "VOVARU/x.txt", .flags = 0x0800, .comment = "\xFF"},
       "its comment is marked UTF-8 but is not"},
      {{.name = "VOVARU/x.txt", .extra = Fields().u16(0xCAFE).u16(10).u32(0).bytes()},
       "its extra fields run past their length"},
      {{.name = "VOVARU/x.txt", .extra = "\x01\x02\x03"}, "its extra fields run past their length"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    Write(ZipBytes({{.name = "VOVARU/first.txt"}, row.entry}));
    EXPECT_FALSE(LibzipListing(archive_).has_value()) << "libzip opens it";
    const auto inspected = InspectPackage("t", kPackage, kDestination, "VOVARU");
    ASSERT_FALSE(inspected.has_value());
    EXPECT_THAT(inspected.error().Text(), StartsWith("Refused archive entry \"VOVARU/"));
    EXPECT_THAT(inspected.error().Text(), HasSubstr(row.why));
  }
  // Sizes in a zip64 field the record does not have.
  std::string bytes = ZipBytes({{.name = "VOVARU/x.txt", .data = "x"}});
  Patch(bytes, kCentral, 0, 20, kAll32, 4);
  Write(bytes);
  EXPECT_FALSE(LibzipListing(archive_).has_value()) << "libzip opens it";
  const auto inspected = InspectPackage("t", kPackage, kDestination, "VOVARU");
  ASSERT_FALSE(inspected.has_value());
  EXPECT_THAT(inspected.error().Text(), HasSubstr("its sizes lack their zip64 field"));
}

// Two directories a reader could take: libzip picks one by the local
// headers, the check takes neither.
TEST_F(PackageInspectTest, TwoDirectoriesThatReadThroughAreRefused) {
  const std::string one = ZipBytes({{.name = "VOVARU/a.txt", .data = "a"}});
  const std::size_t central = one.find(kCentral);
  const std::size_t end = one.find(kEnd);
  // After the end record, in its comment: a copy of the directory and an
  // end record declaring it.
  const std::string copy = one.substr(central, end - central);
  const std::string second = Fields()
                                 .u32(0x06054b50)
                                 .u16(0)
                                 .u16(0)
                                 .u16(1)
                                 .u16(1)
                                 .u32(copy.size())
                                 .u32(one.size())
                                 .u16(0)
                                 .bytes();
  std::string bytes = one + copy + second;
  Patch(bytes, kEnd, 0, 20, copy.size() + second.size(), 2);
  Write(bytes);
  EXPECT_TRUE(LibzipListing(archive_).has_value());
  const auto inspected = InspectPackage("t", kPackage, kDestination, "VOVARU");
  ASSERT_FALSE(inspected.has_value());
  EXPECT_THAT(inspected.error().Text(),
              HasSubstr("two end records declare central directories that read through"));
}

// Packages broken at random where their directory lies: whatever the check
// takes, libzip takes and lists alike; what libzip takes and the check does
// not is one of the few refusals of the check's own.
TEST_F(PackageInspectTest, ABrokenDirectoryIsTakenOnlyAsLibzipTakesIt) {
  const std::string renamed = "VOVARU/old.txt";
  const std::vector<RawEntry> entries = {
      {.name = "VOVARU/a.txt", .data = "a", .zip64 = true},
      {.name = "VOVARU/caf\x82.txt", .data = "b", .comment = "note"},
      {.name = renamed,
       .data = "c",
       .extra = UnicodePath("VOVARU/n\xC3\xBC.txt", TestCrc(renamed))},
      {.name = "VOVARU/d/", .flags = 0x0800}};
  const std::string bases[] = {ZipBytes(entries, {.zip64 = true, .comment = "end"}),
                               ZipBytes(entries, {.comment = "end"})};
  const char* rounds = std::getenv("FENDREL_DIRECTORY_ROUNDS");
  const int count = rounds != nullptr ? std::atoi(rounds) : 1000;
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto random = [&](std::uint64_t below) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % below;
  };
  int takenByBoth = 0;
  for (int round = 0; round < count; ++round) {
    std::string bytes = bases[round % 2];
    const std::size_t directory = bytes.find(kCentral);
    const std::uint64_t changes = 1 + random(3);
    for (std::uint64_t i = 0; i < changes; ++i) {
      const std::size_t at = directory + random(bytes.size() - directory);
      bytes[at] = random(2) == 0 ? static_cast<char>(random(256))
                                 : static_cast<char>(bytes[at] ^ (1 << random(8)));
    }
    Write(bytes);
    const auto theirs = LibzipListing(archive_);
    const auto ours = OurListing(kPackage);
    SCOPED_TRACE(fmt::format("round {}", round));
    if (ours) {
      ASSERT_TRUE(theirs.has_value()) << "only the check takes it";
      EXPECT_EQ(*ours, *theirs);
      ++takenByBoth;
    } else if (theirs) {
      EXPECT_THAT(ours.error().Text(),
                  testing::AnyOf(HasSubstr("central directory runs past its zip64 end record"),
                                 HasSubstr("two end records declare")))
          << "only libzip takes it";
    }
  }
  EXPECT_GT(takenByBoth, 0);
}

TEST_F(PackageInspectTest, APackageOfMoreEntriesThanTheCapIsRefusedFromItsEndRecord) {
  {
    test::ArchiveMaker archive(archive_);
    for (int i = 0; i < 10; ++i) archive.File(fmt::format("VOVARU/{}.txt", i), "x");
    archive.Close();
  }
  const auto refused = InspectPackage("t", kPackage, kDestination, "VOVARU", 9);
  ASSERT_FALSE(refused.has_value());
  const auto* many = refused.error().As<TooManyEntries>();
  ASSERT_NE(many, nullptr) << refused.error().Text();
  EXPECT_EQ(many->cap(), 9u);
  EXPECT_EQ(many->declared(), std::optional<std::uint64_t>(10));
  EXPECT_EQ(refused.error().Text(),
            "Refused package: it holds 10 entries, more than the 9 allowed");
  const auto unzipped = Unzip("t", kPackage, kDestination, "VOVARU", 9);
  ASSERT_FALSE(unzipped.has_value());
  EXPECT_EQ(unzipped.error().Text(), refused.error().Text());
  EXPECT_TRUE(NothingUnpacked());
  // As many as the cap pass; no cap at all takes any number.
  EXPECT_TRUE(InspectPackage("t", kPackage, kDestination, "VOVARU", 10).has_value());
  EXPECT_TRUE(InspectPackage("t", kPackage, kDestination, "VOVARU", kNoEntryCap).has_value());
  EXPECT_EQ(EntryCapOf(0), kNoEntryCap);
  EXPECT_EQ(EntryCapOf(-1), kNoEntryCap);
  EXPECT_EQ(EntryCapOf(100000), 100000u);
}

// A count in 16 bits declares too few: the listing stops at the record after
// the cap's, and what lies past it is never read.
TEST_F(PackageInspectTest, ACapStopsTheListingAtTheFirstEntryPastIt) {
  std::vector<RawEntry> entries;
  for (int i = 0; i < 65536 + 10; ++i) entries.push_back({.name = fmt::format("VOVARU/{}", i)});
  std::string bytes = ZipBytes(entries);
  Patch(bytes, kCentral, 1001, 3, 3, 1);  // entry 1002 without its signature
  Write(bytes);
  const auto capped = InspectPackage("t", kPackage, kDestination, "VOVARU", 1000);
  ASSERT_FALSE(capped.has_value());
  const auto* many = capped.error().As<TooManyEntries>();
  ASSERT_NE(many, nullptr) << capped.error().Text();
  EXPECT_EQ(many->declared(), std::nullopt);
  EXPECT_EQ(capped.error().Text(), "Refused package: it holds more than the 1000 entries allowed");
  const auto read = InspectPackage("t", kPackage, kDestination, "VOVARU", kNoEntryCap);
  ASSERT_FALSE(read.has_value());
  EXPECT_THAT(read.error().Text(),
              HasSubstr("entry 1002 of the central directory has no signature"));
}

// A zip of `count` empty stored files, VOVARU/f/0 on, written as it goes: the
// test's own heap stays as small as it was. Its end record counts in 16 bits.
void WriteEmptyEntries(const fs::path& path, int count) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const auto put = [&](const Fields& fields) { out << fields.bytes(); };
  const auto name = [](int i) { return "VOVARU/f/" + std::to_string(i); };
  std::uint64_t offset = 0;
  for (int i = 0; i < count; ++i) {
    put(Fields().u32(0x04034b50).u16(20).u16(0).u16(0).u16(0).u16(0).u32(0).u32(0).u32(0));
    put(Fields().u16(name(i).size()).u16(0).text(name(i)));
  }
  const auto directory = static_cast<std::uint64_t>(out.tellp());
  for (int i = 0; i < count; ++i) {
    put(Fields().u32(0x02014b50).u16(20).u16(20).u16(0).u16(0).u16(0).u16(0).u32(0).u32(0).u32(0));
    put(Fields().u16(name(i).size()).u16(0).u16(0).u16(0).u16(0).u32(0).u32(offset).text(name(i)));
    offset += 30 + name(i).size();
  }
  const auto end = static_cast<std::uint64_t>(out.tellp());
  put(Fields().u32(0x06054b50).u16(0).u16(0).u16(count & 0xFFFF).u16(count & 0xFFFF));
  put(Fields().u32(end - directory).u32(directory).u16(0));
}

// In a child of the test: with `kib` KiB of address space more than the
// process has, lists the package (or opens it with libzip), prints the
// outcome and ends with 0 when it listed.
[[noreturn]] void WithLittleRoom(rlim_t kib, const std::function<std::string()>& list) {
  long pages = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) std::_Exit(2);
  std::fclose(statm);
  const auto room =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (kib << 10);
  const rlimit limit{.rlim_cur = room, .rlim_max = room};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  const std::string outcome = list();
  std::fprintf(stderr, "%s\n", outcome.c_str());
  std::_Exit(outcome.starts_with("listed") ? 0 : 1);
}

TEST_F(PackageInspectTest, AHundredThousandEntriesListInAFewMiBWhereLibzipRunsOut) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
  constexpr int kEntries = 120000;
  WriteEmptyEntries(archive_, kEntries);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto inspect = [] {
    const auto inspected = InspectPackage("t", kPackage, kDestination, "VOVARU", kNoEntryCap);
    return inspected ? fmt::format("listed {}", inspected->entries) : inspected.error().Text();
  };
  // 2 MiB of hashes, two passes through 64 KiB buffers.
  EXPECT_EXIT(WithLittleRoom(8 << 10, inspect), testing::ExitedWithCode(0), "listed 120000");
  // libzip holds the directory and a record of some hundred bytes per entry.
  const std::string host = archive_.string();
  EXPECT_EXIT(WithLittleRoom(8 << 10,
                             [&] {
                               int code = 0;
                               zip_t* archive = zip_open(host.c_str(), ZIP_RDONLY, &code);
                               return archive != nullptr ? std::string("listed by libzip")
                                                         : fmt::format("libzip: {}", code);
                             }),
              testing::ExitedWithCode(1), "libzip: ");
  // Unzip, whose check passes in that room, says so of libzip's open.
  EXPECT_EXIT(WithLittleRoom(8 << 10,
                             [] {
                               const auto unzipped =
                                   Unzip("t", kPackage, kDestination, "VOVARU", kNoEntryCap);
                               return unzipped ? std::string("listed and unpacked")
                                               : unzipped.error().Text();
                             }),
              testing::ExitedWithCode(1),
              "Failed to open zip file, error:  out of memory while listing the package");
  // With less room than the hashes take, the listing says so.
  EXPECT_EXIT(WithLittleRoom(512, inspect), testing::ExitedWithCode(1),
              "out of memory while listing the package");
}

}  // namespace
}  // namespace fendrel::utils

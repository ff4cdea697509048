// The names a package may not hold, checked by the Windows build itself: the
// 32-bit program refuses them before the agent is stopped as the Linux build
// does, and unpacks the non-ASCII names it takes to files Windows reads back.

#include <zip.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "plugin/utils/unzip.hpp"

namespace fendrel {
namespace {

namespace fs = std::filesystem;

// Builds small zip packages and puts them through utils::InspectPackage and utils::Unzip, to check
// that the two agree on which entry names are acceptable. Package writes an archive into folder_,
// and Out names a folder beside it that the fixture does not create, so whether it exists
// afterwards shows if unpacking wrote anything. One test takes names that must be refused, the
// other names that look alike yet must all arrive as separate files.
class PackageNames : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder's name is fixed, so whatever an aborted run left there is cleared first.
    folder_ = fs::temp_directory_path() / "fendrel-package-names";
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a file still held open cannot turn
    // cleaning up into a failure.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // A package of `names` (UTF-8), each file holding its own name.
  std::string Package(const std::vector<std::string>& names) {
    const std::string path = platform::PathText(folder_ / "VOVARU.zip");
    int code = 0;
    // libzip takes UTF-8 file names on Windows.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    EXPECT_NE(archive, nullptr) << code;
    if (archive == nullptr) return path;
    for (const std::string& name : names) {
      // The last argument, 0, leaves the data with the caller. libzip reads it only in zip_close,
      // so `names` has to outlive that call.
      zip_source_t* source = zip_source_buffer(archive, name.data(), name.size(), 0);
      EXPECT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0) << name;
    }
    // The archive is written here; until then the entries are only noted.
    EXPECT_EQ(zip_close(archive), 0);
    return path;
  }
  std::string Out() const { return platform::PathText(folder_ / "out"); }

  fs::path folder_;
};

TEST_F(PackageNames, NamesWindowsWouldNotTakeAsTheyStandAreRefusedBeforeAnythingIsWritten) {
  const struct {
    std::vector<std::string> before;
    std::string entry;
    const char* why;
  } rows[] = {
      {{}, "VOVARU/a.exe:stream", "as a stream of a file"},
      {{}, "VOVARU/version.txt::$DATA", "as a stream of a file"},
      {{}, "VOVARU/COM\u00b9", "as a device or another name"},
      {{}, "VOVARU/LPT\u00b9.txt", "as a device or another name"},
      {{}, "VOVARU/CONIN$", "as a device or another name"},
      {{}, "VOVARU/CONOUT$", "as a device or another name"},
      {{}, "VOVARU/nul.txt", "as a device or another name"},
      {{}, "VOVARU/trail.", "as a device or another name"},
      {{}, "VOVARU/a<b", "a character Windows refuses"},
      {{}, "VOVARU/a|b", "a character Windows refuses"},
      {{}, "VOVARU/a?b", "a character Windows refuses"},
      {{}, "VOVARU/a*b", "a character Windows refuses"},
      {{}, "VOVARU/a\"b", "a character Windows refuses"},
      {{}, "VOVARU/tab\there", "a control character"},
      {{"VOVARU/\u00e9.txt"}, "VOVARU/\u00c9.txt", "an earlier entry names the same file"},
      {{"VOVARU/\u03c3"}, "VOVARU/\u03a3", "an earlier entry names the same file"},
      {{"VOVARU/Program Files/a.txt"}, "VOVARU/PROGRA~1/b.txt", "for the short name of"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.entry);
    // Each package opens with an acceptable entry. The refusal must therefore name the row's own
    // entry, and an unpacker that checked names while writing would already have left this file
    // behind.
    std::vector<std::string> names{"VOVARU/version.txt"};
    names.insert(names.end(), row.before.begin(), row.before.end());
    names.push_back(row.entry);
    const std::string package = Package(names);
    const auto inspected = utils::InspectPackage("w", package, Out(), "VOVARU");
    ASSERT_FALSE(inspected.has_value());
    EXPECT_NE(inspected.error().Text().find("Refused archive entry \"" + row.entry + "\""),
              std::string::npos)
        << inspected.error().Text();
    EXPECT_NE(inspected.error().Text().find(row.why), std::string::npos)
        << inspected.error().Text();
    // Unzip is called although the inspection failed: it has to refuse by itself, and before it
    // creates the output folder.
    const auto unzipped = utils::Unzip("w", package, Out(), "VOVARU");
    ASSERT_FALSE(unzipped.has_value());
    EXPECT_FALSE(fs::exists(folder_ / "out"));
  }
}

TEST_F(PackageNames, NonAsciiNamesThatDoNotCollideAreUnpackedAndReadBack) {
  // Near misses that must not count as collisions: an accented letter beside the plain one, sharp
  // s beside "ss", and a short-looking name whose extension sets it apart from the short name of
  // "Program Files".
  const std::vector<std::string> names = {
      "VOVARU/\u00e9.txt",
      "VOVARU/e.txt",
      "VOVARU/\u65e5\u672c/\u30d5\u30a1\u30a4\u30eb.txt",
      "VOVARU/Stra\u00dfe.txt",
      "VOVARU/strasse.txt",
      "VOVARU/Program Files/a.txt",
      "VOVARU/PROGRA~1.TXT",
  };
  const std::string package = Package(names);
  const auto inspected = utils::InspectPackage("w", package, Out(), "VOVARU");
  ASSERT_TRUE(inspected.has_value()) << inspected.error().Text();
  // Only the seven files count: the folders in their paths have no entries of their own in the
  // archive.
  EXPECT_EQ(inspected->entries, names.size());
  const auto unzipped = utils::Unzip("w", package, Out(), "VOVARU");
  ASSERT_TRUE(unzipped.has_value()) << unzipped.error().Text();
  for (const std::string& name : names) {
    std::ifstream file(folder_ / "out" / platform::FilePath(name), std::ios::binary);
    // Each file holds its own name, so had two entries landed on one file, the content would give
    // away the one overwritten.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), name);
  }
}

}  // namespace
}  // namespace fendrel

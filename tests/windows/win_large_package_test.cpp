// A package past 4 GiB through the plug-in's package download (the file, then
// its digest worked out over the file) and its unpacker, run as a Windows
// program: the 32-bit build counts in a 32-bit size_t, and Windows's long is 32
// bits wide in both builds. scripts/test-windows serves the package
// (`fendrel-machine large-package`, a stored member of zeros the file system
// keeps as a hole) and names it in FENDREL_LARGE_PACKAGE_URL, the member's size
// in FENDREL_LARGE_MEMBER_SIZE.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "plugin/brevikmanager/package_download.hpp"
#include "plugin/utils/unzip.hpp"
#include "support/captured_log.hpp"

namespace fendrel {
namespace {

namespace fs = std::filesystem;

TEST(WinLargePackage, ArrivesVerifiedAndUnpacksWhole) {
  const char* url = std::getenv("FENDREL_LARGE_PACKAGE_URL");
  const char* size = std::getenv("FENDREL_LARGE_MEMBER_SIZE");
  ASSERT_TRUE(url != nullptr && size != nullptr)
      << "set FENDREL_LARGE_PACKAGE_URL and FENDREL_LARGE_MEMBER_SIZE";
  const std::uint64_t memberSize = std::stoull(size);
  ASSERT_GT(memberSize, std::uint64_t{1} << 32);

  const fs::path folder = fs::temp_directory_path() / "fendrel-large-package";
  fs::remove_all(folder);
  fs::create_directories(folder);
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } cleanup{folder};

  auto captured = test::CaptureLog("large", logger::DEBUG);
  const auto download = brevikmanager::Download(*captured.log, "large", url, "VOVARU.zip",
                                                folder.string(), 0, 0, nullptr, 300);
  ASSERT_FALSE(download.error) << download.error->Text();
  ASSERT_FALSE(download.response.Error) << download.response.Error->Text();
  EXPECT_TRUE(download.verified);
  const fs::path archive = folder / "VOVARU.zip";
  const std::uint64_t archiveSize = fs::file_size(archive);
  EXPECT_GT(archiveSize, memberSize);
  EXPECT_EQ(static_cast<std::uint64_t>(download.response.Size), archiveSize);

  const fs::path out = folder / "out";
  fs::create_directories(out);
  auto unpacked = utils::Unzip("large", archive.string(), out.string(), "VOVARU");
  ASSERT_TRUE(unpacked.has_value()) << unpacked.error().Text();
  EXPECT_EQ(fs::file_size(out / "VOVARU" / "large.bin"), memberSize);
  // The member after it, whose header lies past 4 GiB.
  std::ifstream version(out / "VOVARU" / "version.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(version), {}), "large\r\n");
}

}  // namespace
}  // namespace fendrel

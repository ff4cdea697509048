// The version resource, read back through the version API from this program
// (which carries the plug-in's resource too), from the plug-in beside it and,
// when FENDREL_PRODUCT_EXE names it, from the 32-bit product.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/os.hpp"
#include "platform/win_text.hpp"

namespace fendrel::platform {
namespace {

// Owns the raw resource block. VerQueryValueW hands back pointers into it, so nothing read from it
// may be used after the block is resized or destroyed.
struct VersionInfo {
  std::vector<std::byte> block;

  std::wstring Text(const std::wstring& name) const {
    void* value = nullptr;
    UINT size = 0;
    const std::wstring path = L"\\StringFileInfo\\" FENDREL_VERSION_TRANSLATION L"\\" + name;
    if (!VerQueryValueW(block.data(), path.c_str(), &value, &size) || size == 0) return L"<none>";
    return std::wstring(static_cast<const wchar_t*>(value), size - 1);  // without its NUL
  }
};

::testing::AssertionResult ReadVersion(const std::string& file, VersionInfo& info) {
  // The size has to be asked for first, because the block must be large enough before the second
  // call fills it.
  const std::wstring wide = win::Widen(file);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &ignored);
  if (size == 0) return ::testing::AssertionFailure() << file << ": no version resource";
  info.block.resize(size);
  if (!GetFileVersionInfoW(wide.c_str(), 0, size, info.block.data())) {
    return ::testing::AssertionFailure() << file << ": unreadable version resource";
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> VersionedFiles() {
  const std::string self = ExecutablePath().value();
  // Keeps the trailing backslash, so a file name can be appended directly: "C:\t\a.exe" gives
  // "C:\t\".
  const std::string folder = self.substr(0, self.find_last_of('\\') + 1);
  std::vector<std::string> files = {self, folder + "platform-fendrel-plugin.exe"};
  // An unset or empty variable adds no file, so the test then covers only the two programs in the
  // build folder.
  if (const char* product = std::getenv("FENDREL_PRODUCT_EXE"); product && *product) {
    files.emplace_back(product);
  }
  return files;
}

TEST(WinVersion, TheResourceCarriesTheBuildsVersion) {
  for (const std::string& file : VersionedFiles()) {
    SCOPED_TRACE(file);
    VersionInfo info;
    // A failed ASSERT leaves the whole test, so the files after this one are not checked.
    ASSERT_TRUE(ReadVersion(file, info));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT size = 0;
    ASSERT_TRUE(VerQueryValueW(info.block.data(), L"\\", reinterpret_cast<void**>(&fixed), &size));
    ASSERT_GE(size, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), FENDREL_FILE_VERSION_MAJOR);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), FENDREL_FILE_VERSION_MINOR);
    EXPECT_EQ(HIWORD(fixed->dwFileVersionLS), FENDREL_FILE_VERSION_PATCH);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), FENDREL_FILE_VERSION_BUILD);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    // The strings are stored apart from the numbers above and could disagree with them, so both
    // are checked.
    EXPECT_EQ(info.Text(L"FileVersion"), FENDREL_FILE_VERSION_TEXT);
    EXPECT_EQ(info.Text(L"ProductVersion"), FENDREL_PRODUCT_VERSION);
    EXPECT_EQ(info.Text(L"ProductName"), FENDREL_PRODUCT_NAME);
    EXPECT_EQ(info.Text(L"CompanyName"), FENDREL_COMPANY_NAME);
    EXPECT_EQ(info.Text(L"FileDescription"), FENDREL_FILE_DESCRIPTION);
    EXPECT_EQ(info.Text(L"OriginalFilename"), FENDREL_ORIGINAL_FILENAME);
    EXPECT_EQ(info.Text(L"LegalCopyright"), FENDREL_LEGAL_COPYRIGHT);
  }
}

}  // namespace
}  // namespace fendrel::platform

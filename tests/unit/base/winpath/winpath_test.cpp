#include "base/winpath/winpath.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace winpath = fendrel::winpath;

struct Row {
  std::string_view path;
  std::string_view want;
};

// Inputs shared by the Clean rows and the invariants checked over all of them.
const std::vector<Row>& CleanRows() {
  static const std::vector<Row> rows{
      {"", "."},
      {".", "."},
      {"a", "a"},
      {"a\\b", "a\\b"},
      {"a/b", "a\\b"},
      {"a\\\\b", "a\\b"},
      {"a/\\/b", "a\\b"},
      {"a\\b\\", "a\\b"},
      {"a\\b//", "a\\b"},
      {".\\a\\.\\b\\.", "a\\b"},
      {"a\\..", "."},
      {"a\\b\\..\\c", "a\\c"},
      {"a\\..\\..", ".."},
      {"..\\..\\a", "..\\..\\a"},
      {"a\\..\\..\\b\\..\\..", "..\\.."},
      {"..\\a\\..", ".."},
      {"\\", "\\"},
      {"/", "\\"},
      {"\\\\\\", "\\"},
      {"\\..", "\\"},
      {"\\..\\a", "\\a"},
      {"\\a\\..\\..\\b", "\\b"},
      {"/a/b/../c/", "\\a\\c"},
      // Drive-relative: the current folder of the drive, not its root.
      {"C:", "C:."},
      {"c:", "c:."},
      {"C:.", "C:."},
      {"C:a", "C:a"},
      {"C:a\\..", "C:."},
      {"C:..", "C:.."},
      {"C:a\\..\\..\\b", "C:..\\b"},
      {"C:\\", "C:\\"},
      {"C:/", "C:\\"},
      {"C:\\\\", "C:\\"},
      {"C:\\.", "C:\\"},
      {"C:\\..", "C:\\"},
      {"C:\\..\\a", "C:\\a"},
      {"C:/a\\\\b/./c/..//", "C:\\a\\b"},
      {"C:\\a:b", "C:\\a:b"},
      // Shares.
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\host\\share\\", "\\\\host\\share\\"},
      {"//host/share", "\\\\host\\share"},
      {"//host/share/a/../b/", "\\\\host\\share\\b"},
      {"\\\\host\\share\\..", "\\\\host\\share\\"},
      {"\\\\host\\share\\..\\..\\a", "\\\\host\\share\\a"},
      {"\\\\host\\share\\\\a\\.", "\\\\host\\share\\a"},
      {"\\\\.\\C:\\a\\..", "\\\\.\\C:\\"},
      // Not a share: the host or the share is missing.
      {"\\\\host", "\\host"},
      {"\\\\host\\", "\\host"},
      {"\\\\host\\\\share", "\\host\\share"},
      {"\\\\\\host\\share", "\\host\\share"},
      // A relative element must not turn into a drive.
      {"a\\..\\C:x", ".\\C:x"},
      {".\\C:", ".\\C:"},
      {"1:\\a", "1:\\a"},
  };
  return rows;
}

TEST(WinPath, IsSeparator) {
  EXPECT_TRUE(winpath::IsSeparator('\\'));
  EXPECT_TRUE(winpath::IsSeparator('/'));
  EXPECT_FALSE(winpath::IsSeparator(':'));
  EXPECT_FALSE(winpath::IsSeparator('a'));
  EXPECT_FALSE(winpath::IsSeparator('\0'));
}

TEST(WinPath, VolumeName) {
  const std::vector<Row> rows{
      {"", ""},
      {"C:", "C:"},
      {"C:\\a", "C:"},
      {"z:a", "z:"},
      {"c:/", "c:"},
      {"1:\\a", ""},
      {":", ""},
      {"\\a", ""},
      {"a\\b", ""},
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\host\\share\\a\\b", "\\\\host\\share"},
      {"//host/share/a", "//host/share"},
      {"\\/host/share\\a", "\\/host/share"},
      {"\\\\.\\C:\\a", "\\\\.\\C:"},
      {"\\\\host", ""},
      {"\\\\host\\", ""},
      {"\\\\host\\\\share", ""},
      {"\\\\\\host\\share", ""},
      {"\\\\", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(winpath::VolumeName(row.path), row.want) << "path: " << row.path;
  }
}

TEST(WinPath, Clean) {
  for (const auto& row : CleanRows()) {
    EXPECT_EQ(winpath::Clean(row.path), row.want) << "path: " << row.path;
  }
}

TEST(WinPath, CleanIsStableAndKeepsTheVolume) {
  for (const auto& row : CleanRows()) {
    const std::string once = winpath::Clean(row.path);
    EXPECT_EQ(winpath::Clean(once), once) << "path: " << row.path;
    std::string volume = winpath::VolumeName(row.path);
    for (char& c : volume) {
      if (c == '/') c = '\\';
    }
    EXPECT_EQ(winpath::VolumeName(once), volume) << "path: " << row.path;
    EXPECT_EQ(once.find('/'), std::string::npos) << "path: " << row.path;
  }
}

TEST(WinPath, Join) {
  const struct {
    std::initializer_list<std::string_view> elements;
    std::string_view want;
  } rows[] = {
      {{}, ""},
      {{""}, ""},
      {{"", "", ""}, ""},
      {{"a"}, "a"},
      {{"a", "b"}, "a\\b"},
      {{"a", "", "b"}, "a\\b"},
      {{"", "a"}, "a"},
      {{"a\\", "\\b"}, "a\\b"},
      {{"a/b", "../c"}, "a\\c"},
      {{"a", ".."}, "."},
      {{"a", "..", ".."}, ".."},
      {{"C:", "a"}, "C:a"},
      {{"C:", "", "a", "b"}, "C:a\\b"},
      {{"C:", "\\a"}, "C:\\a"},
      {{"C:\\", "a"}, "C:\\a"},
      {{"C:\\a", "..", "..", "b"}, "C:\\b"},
      {{"C:", ""}, "C:."},
      {{"a", "C:"}, "a\\C:"},
      {{"a", "..", "C:x"}, ".\\C:x"},
      {{"\\\\host\\share", "a"}, "\\\\host\\share\\a"},
      {{"//host/share", "..", "a"}, "\\\\host\\share\\a"},
      // Separators of separate elements never meet to form a share.
      {{"\\", "host", "share"}, "\\host\\share"},
      {{"\\", "host\\share"}, "\\host\\share"},
      {{"\\", "\\host\\share"}, "\\host\\share"},
      {{"", "\\", "\\\\host\\share"}, "\\host\\share"},
      {{"\\\\host", "share"}, "\\host\\share"},
  };
  for (const auto& row : rows) {
    std::string shown;
    for (const auto element : row.elements) shown += "[" + std::string(element) + "]";
    EXPECT_EQ(winpath::Join(row.elements), row.want) << "elements: " << shown;
  }
}

TEST(WinPath, Dir) {
  const std::vector<Row> rows{
      {"", "."},
      {"a", "."},
      {".", "."},
      {"a\\b", "a"},
      {"a/b/c", "a\\b"},
      {"a\\..\\b", "."},
      {"..\\a", ".."},
      {"\\a", "\\"},
      {"\\", "\\"},
      {"C:\\a\\b", "C:\\a"},
      {"C:\\a", "C:\\"},
      {"C:\\", "C:\\"},
      {"C:a", "C:."},
      {"C:a\\b", "C:a"},
      {"C:", "C:."},
      // A trailing separator ends the path with an empty element.
      {"C:\\a\\b\\", "C:\\a\\b"},
      {"a\\b\\\\", "a\\b"},
      {"\\\\host\\share\\a\\b", "\\\\host\\share\\a"},
      {"\\\\host\\share\\a", "\\\\host\\share\\"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"//host/share/a", "\\\\host\\share\\"},
      {".\\C:\\x", ".\\C:"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(winpath::Dir(row.path), row.want) << "path: " << row.path;
  }
}

TEST(WinPath, Base) {
  const std::vector<Row> rows{
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"a", "a"},
      {"a\\b", "b"},
      {"a/b", "b"},
      {"a\\b\\", "b"},
      {"a/b//", "b"},
      {"C:\\a\\b\\", "b"},
      {"C:\\a\\b.txt", "b.txt"},
      {"C:a", "a"},
      {"C:\\", "\\"},
      {"C:/", "\\"},
      {"C:", "\\"},
      {"\\", "\\"},
      {"//", "\\"},
      {"\\\\host\\share\\x", "x"},
      {"\\\\host\\share\\x\\", "x"},
      {"\\\\host\\share", "\\"},
      {"\\\\host\\share\\", "\\"},
      {"\\\\host", "host"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(winpath::Base(row.path), row.want) << "path: " << row.path;
  }
}

TEST(WinPath, IsAbs) {
  const struct {
    std::string_view path;
    bool want;
  } rows[] = {
      {"C:\\", true},
      {"C:/", true},
      {"c:\\a\\b", true},
      {"\\\\host\\share", true},
      {"\\\\host\\share\\a", true},
      {"//host/share/a", true},
      {"", false},
      {"a", false},
      {"..\\a", false},
      {"C:", false},
      {"C:a", false},
      // Rooted but on whichever drive is current.
      {"\\a", false},
      {"/a", false},
      {"\\\\host", false},
      {"1:\\a", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(winpath::IsAbs(row.path), row.want) << "path: " << row.path;
  }
}

TEST(WinPath, IsSpecialFileName) {
  for (const char* special : {"CON", "con", "Nul", "PRN.txt", "aux.tar.gz", "COM1", "lpt9.log",
                              "CON .zip", "agent.", "agent ", "..."}) {
    EXPECT_TRUE(winpath::IsSpecialFileName(special)) << special;
  }
  for (const char* plain :
       {"CONSOLE", "COM0", "COM10", "LPT", "NULL.zip", "agent.zip", ".hidden", "a.b.c", "com1x"}) {
    EXPECT_FALSE(winpath::IsSpecialFileName(plain)) << plain;
  }
}

TEST(WinPath, Elements) {
  const struct {
    std::string path;
    std::vector<std::string> want;
  } rows[] = {
      {"C:\\a\\\\b\\", {"C:", "a", "b"}},
      {"HKLM\\SOFTWARE/VOVARU", {"HKLM", "SOFTWARE", "VOVARU"}},
      {"\\\\host\\share\\..\\x", {"host", "share", "..", "x"}},
      {"", {}},
      {"\\/\\", {}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(winpath::Elements(row.path), row.want) << "path: " << row.path;
  }
}

}  // namespace

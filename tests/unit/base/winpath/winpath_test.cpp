/*
 * Checks the handling of Windows paths as pure text: splitting off the volume, cleaning, joining,
 * taking paths apart, and judging and comparing file names. Nearly all tests walk a table of
 * inputs and wanted results and name the input in the failure message, so one bad row does not
 * hide the next. The table for Clean is shared with a second test, which checks rules that must
 * hold for whatever Clean returns. A row added there is therefore held to both.
 */
#include "base/winpath/winpath.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace winpath = fendrel::winpath;

// The views refer to string literals, which live as long as the program, so rows can be kept and
// returned freely.
struct Row {
  std::string_view path;
  std::string_view want;
};

// Inputs shared by the Clean rows and the invariants checked over all of them.
const std::vector<Row>& CleanRows() {
  // Built on the first call and kept, so the returned reference stays valid for both tests that
  // use it.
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

// The colon is not a separator although it ends a drive: "C:a" is split by its volume, not by its
// characters.
TEST(WinPath, IsSeparator) {
  EXPECT_TRUE(winpath::IsSeparator('\\'));
  EXPECT_TRUE(winpath::IsSeparator('/'));
  EXPECT_FALSE(winpath::IsSeparator(':'));
  EXPECT_FALSE(winpath::IsSeparator('a'));
  EXPECT_FALSE(winpath::IsSeparator('\0'));
}

// The volume comes back as it was written, so "//host/share/a" gives "//host/share" with its
// slashes. A drive needs a letter, which rules out "1:". A share needs exactly two leading
// separators, then a host and a share name with one separator between them; if either is missing,
// there is no volume at all.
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

// A ".." removes the element before it, and where none is left it stays in a relative path but
// vanishes at a root. In "a\..\..\b\..\.." the first cancels a, the second stays, the third
// cancels b and the last stays, giving "..\..". With a root, "C:\..\a" is just "C:\a".
TEST(WinPath, Clean) {
  for (const auto& row : CleanRows()) {
    EXPECT_EQ(winpath::Clean(row.path), row.want) << "path: " << row.path;
  }
}

TEST(WinPath, CleanIsStableAndKeepsTheVolume) {
  for (const auto& row : CleanRows()) {
    const std::string once = winpath::Clean(row.path);
    // Cleaning a cleaned path must change nothing, so callers may compare results or clean twice.
    EXPECT_EQ(winpath::Clean(once), once) << "path: " << row.path;
    std::string volume = winpath::VolumeName(row.path);
    // Clean turns slashes in the volume into backslashes while VolumeName returns them untouched,
    // so the expected volume is converted first.
    for (char& c : volume) {
      if (c == '/') c = '\\';
    }
    // Cleaning may neither lose a volume nor create one. "a\..\C:x" has none, and a bare "C:x"
    // would suddenly name a drive, hence the wanted ".\C:x". In the same way "\\host\\share" must
    // shrink to one leading separator, or it would become a share.
    EXPECT_EQ(winpath::VolumeName(once), volume) << "path: " << row.path;
    EXPECT_EQ(once.find('/'), std::string::npos) << "path: " << row.path;
  }
}

// Empty elements are skipped and the joined text is cleaned, but with nothing to join the result
// is empty, not ".". After a bare drive no separator is put in: "C:" and "a" give the
// drive-relative "C:a", while "C:" and "\a" give "C:\a".
TEST(WinPath, Join) {
  // The arrays behind the initializer lists live as long as this array. Copying the rows into a
  // std::vector would leave the lists dangling.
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
    // Brackets make empty elements visible in the message: "a", "" and "b" show as [a][][b].
    for (const auto element : row.elements) shown += "[" + std::string(element) + "]";
    EXPECT_EQ(winpath::Join(row.elements), row.want) << "elements: " << shown;
  }
}

// The result is what precedes the last separator, cleaned, with the volume kept. In "a\..\b" that
// is "a\..\", which cleans to ".". A root is its own folder, so a loop climbing upwards has to
// stop when the path no longer changes.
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

// Trailing separators are dropped before the last element is taken, and the volume never counts as
// one. What holds only a volume or separators gives "\", and only the empty path gives ".".
// "\\host" has no valid volume, so its host is an ordinary element.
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

// A drive must be followed by a separator, since "C:a" depends on the drive's current folder. A
// share is absolute even with nothing after it.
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

// Device names match in any case and with any extension: what counts is the part before the first
// dot without its trailing blanks, so "CON .zip" is CON. The superscript digits one to three work
// like plain digits after COM and LPT. Names ending in a dot or blank are special too, whatever
// they start with.
TEST(WinPath, IsSpecialFileName) {
  for (const char* special :
       {"CON",         "con",        "Nul",           "PRN.txt",   "aux.tar.gz",    "COM1",
        "lpt9.log",    "CON .zip",   "agent.",        "agent ",    "...",           "COM0",
        "lpt0.txt",    "COM\u00b9",  "LPT\u00b9.txt", "com\u00b2", "Lpt\u00b3.log", "CONIN$",
        "conout$.txt", "CONIN$  .x", "NUL..txt"}) {
    EXPECT_TRUE(winpath::IsSpecialFileName(special)) << special;
  }
  // Near misses that must stay usable: two digits, superscript four, a missing or misplaced "$",
  // and a leading blank, which unlike a trailing one is part of the name.
  for (const char* plain : {"CONSOLE", "COM10", "LPT", "NULL.zip", "agent.zip", ".hidden", "a.b.c",
                            "com1x", "COM\u2074", "COM\u00b9\u00b9", "CONIN", "CONOUT$x", " CON"}) {
    EXPECT_FALSE(winpath::IsSpecialFileName(plain)) << plain;
  }
}

// A name is a single element here, so both separators count as reserved characters. A colon gets a
// fault of its own, as it would address a stream of the file and not a file of that name.
TEST(WinPath, CheckFileName) {
  using winpath::NameFault;
  const struct {
    // An owning string, because one row holds a zero byte in its middle and a C string would end
    // there.
    std::string name;
    NameFault want;
  } rows[] = {
      {"agent.exe", NameFault::kNone},
      {"Pr\u00fcfung \u2713 \u65e5\u672c.txt", NameFault::kNone},
      {"a~1.b-c_d(e)", NameFault::kNone},
      {"a\xff.txt", NameFault::kNotUtf8},
      {"\xc3", NameFault::kNotUtf8},
      {"\xed\xa0\x80", NameFault::kNotUtf8},  // a surrogate
      {std::string("a\0b", 3), NameFault::kControlCharacter},
      {"tab\there", NameFault::kControlCharacter},
      {"a\x1f", NameFault::kControlCharacter},
      {"a.exe:stream", NameFault::kStream},
      {"version.txt::$DATA", NameFault::kStream},
      {":", NameFault::kStream},
      {"a<b", NameFault::kReservedCharacter},
      {"a>b", NameFault::kReservedCharacter},
      {"a\"b", NameFault::kReservedCharacter},
      {"a|b", NameFault::kReservedCharacter},
      {"a?b", NameFault::kReservedCharacter},
      {"a*b", NameFault::kReservedCharacter},
      {"a\\b", NameFault::kReservedCharacter},
      {"a/b", NameFault::kReservedCharacter},
      {"COM\u00b9", NameFault::kSpecial},
      {"CONOUT$", NameFault::kSpecial},
      {"name.", NameFault::kSpecial},
      {"name ", NameFault::kSpecial},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(winpath::CheckFileName(row.name), row.want) << "name: " << row.name;
  }
}

// Simple folding maps one code point to one code point, yet the byte length may change, so the
// result can't be assumed to fit offsets into the input. Capital and final sigma both become the
// ordinary small one and so compare equal. A byte that is not UTF-8 is kept, and the letters after
// it are still folded. Its literal is split because "\xffB" would be read as a single escape.
TEST(WinPath, FoldCaseIsUnicodesSimpleFolding) {
  const struct {
    std::string text;
    std::string want;
  } rows[] = {
      {"VOVARU\\Version.TXT", "vovaru\\version.txt"},
      {"\u00c9.txt", "\u00e9.txt"},                  // É
      {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c3"},  // ΣΑΣ
      {"\u03c2", "\u03c3"},                          // final sigma (C)
      {"\u212a", "k"},                               // Kelvin sign, 3 bytes to 1
      {"\u1e9e", "\u00df"},                          // capital sharp s (S)
      {"Stra\u00dfe", "stra\u00dfe"},                // no full folding to "ss"
      {"\u0130", "\u0130"},                          // only full and Turkic foldings
      {"\U00010400", "\U00010428"},                  // 4 bytes (Deseret)
      {"\u0410\u0411", "\u0430\u0431"},              // Cyrillic
      {"\uff21", "\uff41"},                          // fullwidth A
      {"a\xff"
       "B",
       "a\xff"
       "b"},  // not UTF-8: kept
      {"\u65e5\u672c", "\u65e5\u672c"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(winpath::FoldCase(row.text), row.want) << "text: " << row.text;
  }
}

// The answer is a "may": only the form is compared, so "PROGRA~1" fits both "Program Files" and
// "Program Files (x86)", and the number after the tilde is free. Blanks and a leading dot are
// dropped, other unfit characters become "_", and the extension is the first three characters
// after the last dot. The stem including tilde and digits is limited to 8: "PROGR~10" is 5 + 3,
// while "PROGRAM~1" is 9 and fails.
TEST(WinPath, ShortNames) {
  const struct {
    const char* shortName;
    const char* longName;
    bool may;
  } rows[] = {
      {"PROGRA~1", "Program Files", true},
      {"progra~2", "Program Files", true},
      {"PROGR~10", "Program Files", true},
      {"PROGRA~1", "Program Files (x86)", true},
      {"PR3A2F~1", "Program Files", true},  // the hashed form keeps two letters
      {"DOCUME~1.TXT", "Document Final.txt", true},
      {"ARCHIV~1.GZ", "archive.tar.gz", true},
      {"LONGNA~1", "Long Name", true},
      {"HIDDEN~1", ".hidden", true},
      {"PR_FUN~1.TXT", "Pr\u00fcfung.txt", true},  // not ASCII: '_'
      {"A_B~1", "a+b", true},
      {"PROGRA~1", "Programs", true},  // mixed case is taken as long, to be safe
      {"PROGRA~1", "PROGRAMS", false},
      {"PROGRA~1.TXT", "Program Files", false},
      {"DOCUME~1", "Document Final.txt", false},
      {"PROGRA~1", "PROGRA~1", false},  // a valid 8.3 name gets none
      {"README~1.TXT", "README.TXT", false},
      {"README~1.TXT", "readme.txt", false},
      {"OTHER~1", "Program Files", false},
      {"PROGRAM~1", "Program Files", false},  // 9 characters: no short name
      {"PROGRA~", "Program Files", false},
      {"PROGRA~X", "Program Files", false},
      {"~1", "Program Files", false},
      {"PROGRA~1.TXTX", "Program Files.txtx", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(winpath::MayBeShortNameOf(row.shortName, row.longName), row.may)
        << row.shortName << " for " << row.longName;
  }
}

// Only splits and drops empty pieces, without cleaning: ".." stays in the list. The leading
// separators leave no trace either, so a share's host looks like any first element. Registry paths
// are split the same way.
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

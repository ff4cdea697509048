#pragma once

// Windows path texts, handled the same way on every build. The plug-in, the
// host's files and the legacy agent all speak Windows paths (drive letters,
// backslashes, UNC shares); only the platform's file-system layer turns such a
// text into a path of the machine it runs on.
//
// Both '\' and '/' separate elements on input; results use '\'.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace fendrel::winpath {

inline constexpr char kSeparator = '\\';

bool IsSeparator(char c);

// The leading volume as written: "C:" of "C:\a" (any ASCII letter), "\\host\share"
// of "\\host\share\a", empty for a path without one. A share needs both names:
// "\\host" alone has no volume.
std::string VolumeName(std::string_view path);

// The shortest equivalent path: separators made '\' and not repeated, "."
// elements dropped, "name\.." pairs removed (".." at the root stays at the
// root), no trailing separator except for a root. An empty result is ".", so a
// bare drive "C:" gives "C:.", its current folder. A relative result that would
// read as a drive gets ".\" in front: "a\..\C:x" gives ".\C:x".
std::string Clean(std::string_view path);

// The non-empty elements joined with '\', then cleaned; empty when all are. A
// leading bare drive takes the next element without a separator ("C:" and "a"
// give "C:a"), and the result names a share only when the first element does.
std::string Join(std::initializer_list<std::string_view> elements);

// Everything but the last element, cleaned ("." when nothing is left, the
// root for a child of the root). A trailing separator leaves an empty last
// element, so the directory of "a\b\" is "a\b".
std::string Dir(std::string_view path);

// The last element, trailing separators ignored: "." for an empty path, "\"
// for a root or a bare volume.
std::string Base(std::string_view path);

// Whether the path names a fixed place: a volume followed by a separator, or a
// UNC share.
bool IsAbs(std::string_view path);

// Whether Windows reads the file name `name` as something else than a file in
// its folder: a device (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0 to COM9 and
// LPT0 to LPT9, also with the superscript digits ¹ ² ³, in any letter case,
// with or without an extension, blanks before it or not), or a name ending in
// a dot or a blank, which Windows trims to another name.
bool IsSpecialFileName(std::string_view name);

// Why Windows would not take `element` (one element of a path, UTF-8) as the
// name of a file or folder of its own, the first that applies in this order.
enum class NameFault {
  kNone,
  kNotUtf8,
  kControlCharacter,   // 0x00 to 0x1F
  kStream,             // ':' anywhere: "a:s", "a::$DATA" name a stream of "a"
  kReservedCharacter,  // < > " / \ | ? *
  kSpecial,            // IsSpecialFileName: a device, or trimmed to another name
};
NameFault CheckFileName(std::string_view element);

// `text` (UTF-8) under the simple case folding of Unicode (CaseFolding.txt,
// statuses C and S): two names Windows takes for one fold to the same text.
// Bytes that are not UTF-8 stay as they are.
std::string FoldCase(std::string_view text);

// 8.3 short names. On a volume that makes them, Windows gives a long name a
// generated short one (the first letters of its base, "~N", the first three
// of its extension: "Program Files" gets "PROGRA~1"), and a later name equal
// to it opens the long one. The rule here is a superset of what Windows
// generates (any prefix, any N, the hashed form):
//  - ShortNameKeys: for an element in the shape of a generated short name,
//    "PREFIX.EXT" (upper case) for every long name it may stand for: its part
//    before '~', and for the hashed form "AB1F2C~1" also "AB"; empty for any
//    other element.
//  - LongNameKeys: for an element Windows gives a short name (anything but a
//    valid 8.3 name in one letter case per part), "PREFIX.EXT" for every prefix
//    of up to 6 characters (a short base of 8 with "~N") of its short-name base (upper case, blanks
//    and dots dropped, other characters a short name cannot hold, non-ASCII ones included, made
//    '_') and the first 3 characters of its extension.
// `shortName` may stand for `longName` when the two share a key.
std::vector<std::string> ShortNameKeys(std::string_view element);
std::vector<std::string> LongNameKeys(std::string_view element);
bool MayBeShortNameOf(std::string_view shortName, std::string_view longName);

// The non-empty elements between separators, as written (no cleaning): the
// elements of "C:\a\\b\" are "C:", "a" and "b".
std::vector<std::string> Elements(std::string_view path);

}  // namespace fendrel::winpath

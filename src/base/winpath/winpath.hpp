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
// its folder: a device (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, in any
// letter case, with or without an extension), or a name ending in a dot or a
// blank, which Windows trims to another name.
bool IsSpecialFileName(std::string_view name);

// The non-empty elements between separators, as written (no cleaning): the
// elements of "C:\a\\b\" are "C:", "a" and "b".
std::vector<std::string> Elements(std::string_view path);

}  // namespace fendrel::winpath

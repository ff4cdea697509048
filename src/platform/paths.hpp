#pragma once

// The file system's view of the plug-in's Windows path texts.

#include <filesystem>
#include <string_view>

#include "base/error/error.hpp"

namespace fendrel::platform {

// The path of the machine for a Windows path text. On Windows that is the
// text itself. On the stand-in machine "X:\a\b" is $FENDREL_MACHINE/drive_x/a/b,
// each element matched without letter case against what exists (as Windows
// matches names), and a text without a drive letter is a host path, absolute or
// relative to the working folder, with '\' read as '/'. An error for a drive
// path when there is no stand-in machine.
Result<std::filesystem::path> HostPath(std::string_view windows_path);

// A host path held as UTF-8 text, as a std::filesystem path, and back. On
// Windows a narrow path would be read in the ANSI code page, so a folder name
// outside it could not be opened; these go through UTF-16 there.
std::filesystem::path FilePath(std::string_view utf8);
std::string PathText(const std::filesystem::path& path);

}  // namespace fendrel::platform

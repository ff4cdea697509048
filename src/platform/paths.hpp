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

}  // namespace fendrel::platform

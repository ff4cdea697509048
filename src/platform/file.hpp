#pragma once

// Files the plug-in keeps open while it starts other programs.

#include <cstdio>
#include <string>

namespace fendrel::platform {

// std::fopen with `mode`, but the handle is not inherited by child processes:
// a program started and left running must not keep the file open (on Windows
// that would stop it from being renamed). Null on failure, with errno set.
std::FILE* OpenFileNotInherited(const std::string& path, const std::string& mode);

}  // namespace fendrel::platform

#pragma once

// Copies between the legacy agent's folders, on Windows path texts ("C:\...");
// the platform layer maps them to the machine's files.

#include <string>

#include "base/error/error.hpp"

namespace fendrel::utils {

// Puts a copy of the source in place of the destination (mode 0644): the
// content streams through a fixed buffer into a temporary file beside the
// destination, reaches the disk and is renamed over it, so a file of any size
// copies in little memory and a full disk or a kill never leaves a cut
// destination.
// "Failed to read file: %v", "Failed to write file: %v".
Result<> CopyFile(const std::string& source, const std::string& destination);
// The same copy with the read's or the write's error as it came.
Result<> copyWithCreate(const std::string& source, const std::string& destination);

// Copies the content of one folder into another that exists, recursively:
// links as links, folders made with mode 0755, files as CopyFile does, except
// any whose name contains "pexoscheduler.ini" in any letter case. A listing
// that fails part way is an error, not a partial copy.
Result<> copyDirectory(const std::string& source, const std::string& destination);

// A link at `destination` to what the link `source` points at.
Result<> copySymLink(const std::string& source, const std::string& destination);

// Makes the folder and its missing parents with `mode` unless `exists` says it
// is there. "failed to create directory: '%s', error: '%s'".
Result<> createIfNotExists(const std::string& path, unsigned mode);

// Removes a folder with everything in it (or a file); nothing there is success.
// Read-only files go too; a file another process holds open stops it.
// "remove PATH: WHY".
Result<> removeAll(const std::string& path);

// Renames a file or folder. "rename FROM TO: WHY".
Result<> renamePath(const std::string& from, const std::string& to);

// Deletes the file; fails when it is missing or another process holds it open.
Result<> removeFile(const std::string& path);

// True unless asking for the path fails because nothing is there; any other
// failure counts as existing.
bool exists(const std::string& path);

}  // namespace fendrel::utils

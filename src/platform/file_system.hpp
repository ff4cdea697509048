#pragma once

// The file system calls of the plug-in's logic: std::filesystem's, with an
// error code, each one a point where the stand-in machine can make the call
// fail (platform/file_fault.hpp), so that every step is tested against a full
// disk, a failing disk and a denied access. A call that fails that way does
// nothing and sets `ec` as the system would.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace fendrel::platform {

std::filesystem::file_status Status(const std::filesystem::path& path, std::error_code& ec);
std::filesystem::file_status SymlinkStatus(const std::filesystem::path& path, std::error_code& ec);
// Whether something is at `path`; false with `ec` set when that cannot be told.
bool Exists(const std::filesystem::path& path, std::error_code& ec);
std::uintmax_t FileSize(const std::filesystem::path& path, std::error_code& ec);
std::filesystem::space_info Space(const std::filesystem::path& path, std::error_code& ec);
void SetPermissions(const std::filesystem::path& path, std::filesystem::perms permissions,
                    std::error_code& ec);

bool CreateFolder(const std::filesystem::path& path, std::error_code& ec);
bool CreateFolders(const std::filesystem::path& path, std::error_code& ec);
// The entries of a folder, in the order the system lists them.
std::vector<std::filesystem::directory_entry> ListFolder(const std::filesystem::path& path,
                                                         std::error_code& ec);

// Removes what writers cut short left beside `path`: its temporaries
// (platform::CreateTemporaryBeside's "PATH.PID-N.tmp") whose process PID no
// longer runs. A temporary of a process that runs is kept, whichever program
// has the id now: it may be a writer at work. Failures are let go.
void RemoveTemporariesBeside(const std::filesystem::path& path);
// The same beside every file of `folder`, for a folder whose files are all
// this program's own.
void RemoveTemporariesIn(const std::filesystem::path& folder);

// An input stream on the file at `path`; not open, and `ec` set, when the
// machine fails the open (a plain failure to open shows in the stream).
std::ifstream OpenRead(const std::filesystem::path& path, std::error_code& ec);

// For a file a library opens by its path: false, with `ec` set, when the
// machine fails that open.
bool LibraryOpens(const std::filesystem::path& path, std::error_code& ec);

void Rename(const std::filesystem::path& from, const std::filesystem::path& to,
            std::error_code& ec);
// Removes a file or an empty folder; false when nothing was there.
bool Remove(const std::filesystem::path& path, std::error_code& ec);

}  // namespace fendrel::platform

#pragma once

// Who and what, as the update's journal names them: a running process, by an
// identity that no later process shares (a process id alone is reused), and a
// file or folder, by the file system's own identity, which a rename on the
// same volume keeps.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace fendrel::platform {

// This process as text, for another process to ask about later.
std::string CurrentProcessIdentity();
// This process's id, as the system's process list shows it.
std::uint32_t CurrentProcessId();

// Whether the process `identity` names still runs: the same id, started at the
// same moment (of the same boot). A text that names no process of this machine
// is not running; one whose process cannot be asked about (another user's) is
// taken as running, so that nothing of its is touched.
bool ProcessIdentityRunning(std::string_view identity);

// Whether some process runs under the id `pid` now. Ids are reused, so true
// does not say which program it is; false says that whoever had the id is
// gone. One that cannot be asked about (another user's) is taken as running.
bool ProcessIdRunning(std::uint32_t pid);

// The file system's identity of the file or folder at the host path `path`:
// device and inode here, volume serial and file index on Windows.
Result<std::string> FileIdentity(const std::string& path);

}  // namespace fendrel::platform

#pragma once

// The mark of a folder an update makes: a small file of the plug-in's own
// name holding a random id, which the update's journal records beside the
// folder's identity. A file system may give a folder made again the identity
// of one removed (rmdir then mkdir takes the same inode), so the identity
// alone does not prove a folder is the update's; a random id nobody else
// writes does. The file also keeps what the legacy set-up writes to the
// registry as it was when the mark was made: a set-up run into the folder
// since leaves the mark where it is, but not those values.

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace fendrel::brevikmanager {

inline constexpr char kFolderMarkName[] = ".fendrel-update-mark";

// A new id: random bytes from the system's source, as hexadecimal text.
Result<std::string> NewMarkId();

// Puts the mark `id` in `folder` (a Windows path), durably, with the set-up's
// registry values as they are now.
Result<> WriteFolderMark(const std::string& folder, std::string_view id);

// Whether `folder` is provably the one marked `id`: nothing when it is, else
// why not (no mark, another mark, or, with `agentFolder`, the set-up's
// registry values written since). A mark that is there but cannot be read is
// an error: nobody can tell whose the folder is.
Result<std::optional<std::string>> NotMarkedBy(const std::string& folder, std::string_view id,
                                               bool agentFolder);

// Removes the mark from `folder` when it is `id`'s (another's stays); nothing
// there is success.
Result<> RemoveFolderMark(const std::string& folder, std::string_view id);

}  // namespace fendrel::brevikmanager

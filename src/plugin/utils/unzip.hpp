#pragma once

// Unpacks a zip archive into a folder, on Windows path texts. Entries are
// streamed through a fixed buffer, so memory stays flat whatever the size.
// An entry that would land outside the folder (a ".." element, an absolute
// name, a drive letter, a UNC name) stops the extraction with an error naming
// it, before anything of it is written; an entry that is a symbolic link is
// written as a regular file holding the link's text, never as a link.

#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace fendrel::utils {

// Opens the archive, makes the destination (one level, mode 0777) when it is
// missing and unpacks every entry in the order of the central directory; the
// first failing entry ends it, and what was written stays.
//
// Before anything is written every entry's name is checked, and the archive is
// refused with an error naming the first bad entry: one that would land
// outside the destination, one outside the folder `root` of the destination
// when `root` is given (any letter case), one with an element Windows reads as
// a device or trims (CON, aux.txt, COM1.log, "name.", "name "), and a second
// entry for a path an earlier one names (in any letter case).
Result<> Unzip(std::string_view transactionID, const std::string& archive,
               const std::string& destination, std::string_view root = {});

}  // namespace fendrel::utils

#pragma once

// Unpacks a zip archive into a folder, on Windows path texts. Entries are
// streamed through a fixed buffer, so memory stays flat whatever the size.
// A package that Windows could not unpack as it is named is refused whole
// before anything is written (InspectPackage, in package_inspect.hpp); an
// entry that is a symbolic link is written as a regular file holding the
// link's text, never as a link.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "plugin/utils/package_inspect.hpp"

namespace fendrel::utils {

// Checks the archive as InspectPackage does (nothing is written unless it
// passes), opens it with libzip and makes sure libzip reads the entries the
// check read, makes the destination (one level, mode 0777) when it is missing
// and unpacks every entry in the order of the central directory; the first
// failing entry ends it, and what was written stays.
Result<> Unzip(std::string_view transactionID, const std::string& archive,
               const std::string& destination, std::string_view root = {},
               std::uint64_t maxEntries = kDefaultMaxPackageEntries);

}  // namespace fendrel::utils

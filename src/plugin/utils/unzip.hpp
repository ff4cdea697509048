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

// No cap on the bytes unpacked but the entries' own sizes.
inline constexpr std::uint64_t kNoUnpackedByteCap = UINT64_MAX;

// Checks the archive as InspectPackage does (nothing is written unless it
// passes, nor when its entries declare more than `maxBytes` in all), opens it
// with libzip and makes sure libzip reads the entries the check read, makes
// the destination (one level, mode 0777) when it is missing and unpacks every
// entry in the order of the central directory. An entry is counted as it is
// written: one that gives more bytes than it declares is refused before the
// first byte past its size is written, one that gives fewer, or bytes of
// another CRC-32, once its last byte is read; so nothing past the declared
// total (at most `maxBytes`) is ever written. The first failing entry ends
// it, and what was written stays.
Result<> Unzip(std::string_view transactionID, const std::string& archive,
               const std::string& destination, std::string_view root = {},
               std::uint64_t maxEntries = kDefaultMaxPackageEntries,
               std::uint64_t maxBytes = kNoUnpackedByteCap);

}  // namespace fendrel::utils

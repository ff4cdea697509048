#pragma once

// An entry's local header held against its record in the central directory.
// libzip unpacks by the directory and takes of the local header only where
// the data begins; a reader that goes by the local header (a streaming one)
// would unpack other bytes, or other sizes, than the ones the check counted.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error/error.hpp"
#include "plugin/utils/zip_directory.hpp"

namespace fendrel::utils {

// Why the local header of `entry` does not agree with the central directory
// in what makes the bytes unpacked, or nothing: no local header where the
// directory points, a header or data running past `dataEnd` (where the
// central directory begins), another compression method or encryption, or
// other sizes or CRC-32 than the directory's. A header whose flags say the
// sizes and CRC-32 follow the data (a data descriptor) may leave them 0;
// libzip reads neither the descriptor nor those fields. An error only when
// the file cannot be read.
Result<std::optional<std::string>> LocalHeaderRefusal(ZipFile& file, const PackageEntry& entry,
                                                      std::uint64_t dataEnd);

}  // namespace fendrel::utils

#pragma once

// Checks a zip package before anything of it is unpacked (Unzip, in
// unzip.hpp, unpacks it): a package that Windows could not unpack as it is
// named is refused whole before anything is written or stopped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace fendrel::utils {

// What a package holds, as its central directory declares it.
struct PackageSummary {
  std::uint64_t entries = 0;        // files and folders
  std::uint64_t unpackedBytes = 0;  // the sum of their uncompressed sizes
};

// Opens the archive and checks every entry as Unzip would into `destination`
// (a Windows path) and its folder `root`, writing nothing; the archive is
// refused with an error naming the first bad entry ("Refused archive entry
// \"NAME\": ..."), or summed up. An entry is refused when it would land outside
// the destination, outside the folder `root` when `root` is given (any letter
// case), when an element of its name is one Windows would not take as a name
// of its own (winpath::CheckFileName: not UTF-8, a control character, a ':'
// naming a stream, one of <>"|?*, a device with or without an extension, a
// name ending in a dot or a blank), when a file an earlier entry names has the
// same path under Unicode case folding, when an element in short-name shape
// may be the 8.3 name Windows gives a long name of the same folder
// (winpath::ShortNameKeys), and when its sizes cannot be trusted (not known,
// more than its compression allows) or it cannot be unpacked here (encrypted,
// another compression method). Memory stays bounded per entry beyond the
// central directory libzip holds; running out while opening or listing is
// reported as "out of memory while listing the package".
Result<PackageSummary> InspectPackage(std::string_view transactionID, const std::string& archive,
                                      const std::string& destination, std::string_view root = {});

// Where the entry `name` (a folder when `folder`) lands inside `destination`
// (both cleaned Windows path texts, '/' or '\\' between the name's elements),
// or nothing when it would land anywhere else: the rule both the check and
// the unpacking follow.
std::optional<std::string> PackageEntryTarget(const std::string& destination, std::string name,
                                              bool folder);

}  // namespace fendrel::utils

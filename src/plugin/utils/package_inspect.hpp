#pragma once

// Checks a zip package before anything of it is unpacked (Unzip, in
// unzip.hpp, unpacks it): a package that Windows could not unpack as it is
// named is refused whole before anything is written or stopped. The check
// reads the archive's central directory itself (zip_directory.hpp), record by
// record through a fixed buffer, as libzip (which the unpacking uses) reads it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "plugin/utils/zip_directory.hpp"

namespace fendrel::utils {

// What a package holds, as its central directory declares it.
struct PackageSummary {
  std::uint64_t entries = 0;         // files and folders
  std::uint64_t unpackedBytes = 0;   // the sum of their uncompressed sizes
  std::uint64_t directoryBytes = 0;  // the size of the central directory
  std::uint64_t digest = 0;          // FoldPackageEntry over every entry, in order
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
// same path under Unicode case folding, when it needs a folder where another
// entry (before or after it) puts a file under the same folding ("a" a file,
// "A/b" an entry), when an element in short-name shape may be the 8.3 name
// Windows gives a long name of the same folder (winpath::ShortNameKeys),
// when its sizes cannot be trusted (more than its compression allows) or it
// cannot be unpacked here (encrypted, another compression method), and when
// its local header does not agree with the directory on what it unpacks to
// (LocalHeaderRefusal, in zip_local_header.hpp).
//
// The archive is refused whole, " Failed to open zip file, error:  ...", when
// it has no end record ("Not a zip archive"), or its central directory is not
// what its end record (or zip64 end record) declares ("Zip archive
// inconsistent: ...": another count of entries or size than its records hold, a
// record that runs past the directory or lacks its signature), or its records
// cannot be read as libzip reads them (an entry refused as such: extra fields
// that run past their length, zip64 sizes missing, a name marked UTF-8 that is
// not). A package holding more than `maxEntries` entries is refused with a
// TooManyEntries error, reading no record past the cap.
//
// Memory stays bounded per entry (one record, names up to 65,535 bytes,
// through a 64 KiB buffer) but for flat tables of 64-bit hashes: 8-byte slots,
// two to four per file of the package (the duplicate and folder checks), and as
// many per key of a name in short-name shape. Running out of memory while
// listing is reported as "out of memory while listing the package".
Result<PackageSummary> InspectPackage(std::string_view transactionID, const std::string& archive,
                                      const std::string& destination, std::string_view root = {},
                                      std::uint64_t maxEntries = kDefaultMaxPackageEntries);

// Folds `entry` into `digest` (0 before the first entry): what the check read
// and what the unpacking reads must make the same digest. The hash is seeded
// for the process, so no archive can be made to collide on purpose.
std::uint64_t FoldPackageEntry(std::uint64_t digest, const PackageEntry& entry);

// Where the entry `name` (a folder when `folder`) lands inside `destination`
// (both cleaned Windows path texts, '/' or '\\' between the name's elements),
// or nothing when it would land anywhere else: the rule both the check and
// the unpacking follow.
std::optional<std::string> PackageEntryTarget(const std::string& destination, std::string name,
                                              bool folder);

}  // namespace fendrel::utils

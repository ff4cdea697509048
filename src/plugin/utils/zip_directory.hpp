#pragma once

// The central directory of a zip file, read record by record through a fixed
// buffer as libzip 1.7 (which the unpacking uses) reads it: what libzip
// refuses is refused, what it takes is taken, and every entry is named as it
// names it. The package check (package_inspect.hpp) reads packages through it.

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"

namespace fendrel::utils {

// The most entries a package may hold unless the caller says otherwise (the
// setting MaxPackageEntries), and no cap at all.
inline constexpr std::uint64_t kDefaultMaxPackageEntries = 100000;
inline constexpr std::uint64_t kNoEntryCap = UINT64_MAX;

// The cap a setting names: not positive, none.
constexpr std::uint64_t EntryCapOf(std::int64_t setting) {
  return setting > 0 ? static_cast<std::uint64_t>(setting) : kNoEntryCap;
}

// What an allocation that fails while a package is listed is reported as.
inline constexpr std::string_view kListingOutOfMemory = "out of memory while listing the package";

// One entry of the central directory, as the check reads it and as the
// unpacking reads it through libzip.
struct PackageEntry {
  // As libzip names it: UTF-8; a name neither marked nor shaped as UTF-8 is
  // read as CP437.
  std::string name;
  std::uint64_t size = 0;            // unpacked
  std::uint64_t compressedSize = 0;  // in the archive
  std::uint32_t crc = 0;             // CRC-32 of the unpacked bytes
  std::uint16_t method = 0;          // of compression
  bool encrypted = false;
  std::uint8_t system = 0;       // the system that made the entry ("version made by")
  std::uint32_t attributes = 0;  // external: a Unix mode in the high half, DOS bits in the low
  std::uint64_t offset = 0;      // of its local header (the check reads it; libzip does not say)
};

// A package refused for holding more entries than the cap: refused as soon as
// its end record declares more, or when the record after the cap's is due.
class TooManyEntries final : public Error::Value {
 public:
  TooManyEntries(std::uint64_t cap, std::optional<std::uint64_t> declared)
      : cap_(cap), declared_(declared) {}
  std::string Text() const override;
  std::uint64_t cap() const { return cap_; }
  // How many the package declares, when the refusal came from that.
  std::optional<std::uint64_t> declared() const { return declared_; }

 private:
  std::uint64_t cap_;
  std::optional<std::uint64_t> declared_;
};

// The archive file, read at any offset (past 4 GiB too). Its errors are
// " Failed to open zip file, error:  ...".
class ZipFile {
 public:
  ZipFile() = default;
  ZipFile(const ZipFile&) = delete;
  ZipFile& operator=(const ZipFile&) = delete;
  ~ZipFile();

  // Opens the file at the Windows path `archive`.
  Result<> Open(const std::string& archive);
  std::uint64_t size() const { return size_; }
  // Reads `count` bytes at `offset`, all of them or an error.
  Result<> ReadAt(std::uint64_t offset, unsigned char* out, std::size_t count);

 private:
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
  // Where the last read ended (none after a failure): a read a little past
  // it, as the local headers of small entries follow one another, reads on
  // through the gap instead of seeking (every seek costs a system call, even
  // within the file's buffer, which holds about as much as the gap may).
  std::optional<std::uint64_t> position_;
  std::array<unsigned char, 4096> skipped_{};
};

// Where the central directory lies and what its end record declares of it.
struct CentralDirectory {
  std::uint64_t entries = 0;  // a classic end record's count may be short by 65,536s
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  bool zip64 = false;

  bool operator==(const CentralDirectory&) const = default;
};

// Opens `archive` and finds its central directory as libzip finds it: from
// every end record in the last 64 KiB of the file (and the zip64 end record its
// locator points to), the one declaring a directory it could hold; libzip picks
// among several by reading every entry's local header, here the archive is
// refused when more than one reads through. A directory declaring more than
// `maxEntries` entries is refused (TooManyEntries) before any record is read.
Result<CentralDirectory> OpenCentralDirectory(ZipFile& file, const std::string& archive,
                                              std::uint64_t maxEntries);

// One pass over the central directory, record after record through a fixed
// buffer: a record that runs past the size the end record declares, or lacks
// its signature, or records that do not hold the count it declares, make the
// archive inconsistent. The record after the cap's is never read
// (TooManyEntries). Memory: the buffer (64 KiB at most) and the record's name,
// extra fields and comment (65,535 bytes each at most).
class CentralDirectoryCursor {
 public:
  CentralDirectoryCursor(ZipFile& file, const CentralDirectory& directory,
                         std::uint64_t maxEntries);

  // The entries read so far.
  std::uint64_t count() const { return read_; }
  // Reads the next entry into `entry`; false after the last.
  Result<bool> Next(PackageEntry& entry);

 private:
  Result<bool> MoreRecords();
  Result<> ReadRecord(unsigned char* header);
  Result<> SizesOf(const unsigned char* header, const std::optional<std::string_view>& zip64,
                   PackageEntry& entry) const;
  Result<> Take(unsigned char* out, std::size_t count);
  std::string NameOf(std::uint16_t flags, std::optional<std::string_view> unicodePath) const;

  ZipFile& file_;
  CentralDirectory directory_;
  std::uint64_t maxEntries_;
  std::uint64_t expected_;  // the count the records must reach
  std::uint64_t read_ = 0;
  std::uint64_t used_ = 0;  // bytes of the directory taken
  std::vector<unsigned char> buffer_;
  std::size_t at_ = 0;
  std::size_t filled_ = 0;
  std::string raw_;  // the record's name, extra fields and comment
  std::string extra_;
  std::string comment_;
};

// Reads the archive's central directory as InspectPackage does, handing every
// entry to `visit` in order (its failure ends the listing with it), and checks
// nothing else; the number of entries.
Result<std::uint64_t> ListPackageEntries(const std::string& archive,
                                         const std::function<Result<>(const PackageEntry&)>& visit,
                                         std::uint64_t maxEntries = kDefaultMaxPackageEntries);

}  // namespace fendrel::utils

#include "plugin/utils/unzip.hpp"

#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text/ascii.hpp"
#include "base/winpath/winpath.hpp"
#include "common/logger/logger.hpp"
#include "platform/file.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"
#include "platform/step_hook.hpp"
#include "plugin/model/update_steps.hpp"
#include "plugin/utils/file_copy.hpp"

namespace fendrel::utils {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kEntryBuffer = 64 * 1024;
constexpr unsigned kFolderMode = 0777;
constexpr unsigned kPlainFileMode = 0644;
constexpr unsigned kUnixTypeMask = 0170000;
constexpr unsigned kUnixLink = 0120000;
constexpr std::uint32_t kDosReadOnly = 0x01;

// The permission bits an entry records: the Unix mode where the archive keeps
// one, read-only or not for an archive made on Windows. A link's bits are not
// a file's: its text is written as a plain file.
unsigned EntryMode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) {
    return kPlainFileMode;
  }
  if (system == ZIP_OPSYS_UNIX) {
    const unsigned mode = attributes >> 16;
    if ((mode & kUnixTypeMask) == kUnixLink || (mode & 0777) == 0) return kPlainFileMode;
    return mode & 0777;
  }
  return (attributes & kDosReadOnly) != 0 ? 0444 : 0666;
}

Error HostError(const Result<fs::path>& host, const std::error_code& ec) {
  return host ? MakeError("{}", ec.message()) : host.error();
}

class Extraction {
 public:
  Extraction(std::string_view txn, zip_t* archive, std::string destination)
      : txn_(txn), archive_(archive), destination_(std::move(destination)), buffer_(kEntryBuffer) {}

  Result<> processUnzip() {
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      if (i == count / 2) platform::ReachedStep(model::step::kUnpacking);  // half of it on the disk
      if (auto done = Entry(static_cast<zip_uint64_t>(i)); !done) return done;
    }
    return {};
  }

 private:
  // What an entry declares it unpacks to, as the check read it (SameAsChecked).
  struct Declared {
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
  };

  Result<> Entry(zip_uint64_t index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_, index, 0, &stat) != 0) {
      return Fail(MakeError("Failed to Open File, error: {}", zip_strerror(archive_)));
    }
    zip_file_t* content = zip_fopen_index(archive_, index, 0);
    if (content == nullptr) {
      return Fail(MakeError("Failed to Open File, error: {}", zip_strerror(archive_)));
    }
    auto result = Write(index, content, Declared{.size = stat.size, .crc = stat.crc});
    if (zip_fclose(content) != 0) {
      const std::string why = zip_strerror(archive_);
      logger::Get()->Error(txn_, why, "FileCloseError : Error in closing file {}",
                           zip_get_name(archive_, index, 0));
    }
    return result;
  }

  Result<> Write(zip_uint64_t index, zip_file_t* content, const Declared& declared) {
    const char* raw = zip_get_name(archive_, index, 0);
    const std::string name = raw != nullptr ? raw : "";
    const bool folder = name.ends_with('/') || name.ends_with('\\');
    const auto target = PackageEntryTarget(destination_, name, folder);
    if (!target) {
      return Fail(
          MakeError("Refused archive entry \"{}\": it would land outside {}", name, destination_));
    }
    if (folder) {
      if (auto made = MakeFolder(*target); !made) {
        return Fail(MakeError("Failed to create directory, error: {}", made.error()));
      }
      return {};
    }
    if (auto made = MakeFolder(winpath::Dir(*target)); !made) {
      return Fail(MakeError("Failed to create file, error: {}", made.error()));
    }
    auto host = HostFile(*target);
    std::FILE* file =
        host ? platform::OpenFileNotInherited(platform::PathText(*host), "w+b") : nullptr;
    if (file == nullptr) {
      const Error why =
          host ? MakeError("open {}: {}", *target, std::strerror(errno)) : host.error();
      return Fail(MakeError("Failed to open file for writing, error: {}", why));
    }
    auto copied = Copy(content, file, name, *target, declared);
    // On the disk before the unpacked folder counts as complete (the caller
    // syncs the tree); buffered bytes that cannot reach the file are a failed
    // copy, not a file cut short without a word.
    if (copied) {
      if (auto synced = platform::SyncTreeMember(file); !synced) {
        copied = Fail(MakeError("sync {}: {}", *target, synced.error()));
      }
    }
    if (platform::CloseFile(file) != 0 && copied) {
      copied = Fail(MakeError("close {}: {}", *target, std::strerror(errno)));
    }
    if (!copied) return Fail(MakeError("Failed to copy file: {}", copied.error()));
    // The mode is part of the file: a program left without it does not run.
    std::error_code ec;
    platform::SetPermissions(*host, static_cast<fs::perms>(EntryMode(archive_, index)), ec);
    if (ec) return Fail(MakeError("Failed to copy file: mode of {}: {}", *target, ec.message()));
    return {};
  }

  // Makes a folder (and its parents) unless it is there. One this extraction
  // made is remembered, with its place on the host.
  Result<> MakeFolder(const std::string& folder) {
    const std::string key = text::AsciiLower(folder);
    if (made_.contains(key)) return {};
    const bool existed = exists(folder);
    if (auto made = createIfNotExists(folder, kFolderMode); !made) return made;
    if (!existed) {
      if (auto host = platform::HostPath(folder)) made_.emplace(key, std::move(*host));
    }
    return {};
  }

  // Where a file goes. In a folder this extraction made, nothing else can
  // hold a name that differs from the entry's only in letter case (the check
  // refused such entries), so the name is taken as it is: finding a file's
  // place never lists its folder, however many files the folder holds.
  Result<fs::path> HostFile(const std::string& target) const {
    if (const auto found = made_.find(text::AsciiLower(winpath::Dir(target)));
        found != made_.end()) {
      return found->second / platform::FilePath(winpath::Base(target));
    }
    return platform::HostPath(target);
  }

  // Copies the entry's bytes, counted against what it declares: the sizes and
  // CRC-32 the check summed up are the ones on the disk, whatever libzip
  // checks itself (a deflated entry's size it does not).
  Result<> Copy(zip_file_t* content, std::FILE* file, const std::string& name,
                const std::string& target, const Declared& declared) {
    std::uint64_t written = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    bool crcRefused = false;
    for (;;) {
      // Asked for one byte more than the entry has left: a byte past its
      // declared size tells the lie, and is never written.
      const std::uint64_t left = declared.size - written;
      const std::size_t want =
          left >= buffer_.size() ? buffer_.size() : static_cast<std::size_t>(left) + 1;
      const zip_int64_t read = zip_fread(content, buffer_.data(), want);
      if (read < 0) {
        // libzip's own check of the CRC-32, once the last byte is read.
        crcRefused = zip_error_code_zip(zip_file_get_error(content)) == ZIP_ER_CRC;
        if (crcRefused) break;
        return Fail(MakeError("read: {}", zip_file_strerror(content)));
      }
      if (read == 0) break;
      const auto size = static_cast<std::size_t>(read);
      if (size > left) {
        return Lie(name,
                   fmt::format("it unpacks to more than the {} bytes it declares", declared.size));
      }
      if (platform::WriteToFile(file, buffer_.data(), size) != size) {
        return Fail(MakeError("write {}: {}", target, std::strerror(errno)));
      }
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer_.data()), static_cast<uInt>(size));
      written += size;
    }
    if (written < declared.size) {
      return Lie(name, fmt::format("it unpacks to {} bytes, fewer than the {} it declares", written,
                                   declared.size));
    }
    if (crc != declared.crc || crcRefused) {
      return Lie(name, fmt::format("its bytes have the CRC-32 {:08x}, not the {:08x} it declares",
                                   crc, declared.crc));
    }
    return {};
  }

  static std::unexpected<Error> Lie(const std::string& name, std::string_view why) {
    return Fail(MakeError("Refused archive entry \"{}\": {}", name, why));
  }

  std::string_view txn_;
  zip_t* archive_;
  std::string destination_;
  std::vector<char> buffer_;
  std::unordered_map<std::string, fs::path> made_;  // folded Windows path → host folder
};

// Whether the central directory the check read would not fit in memory
// with libzip. libzip reports an entry it could not allocate as "Not a zip
// archive" (the error its search for the end record starts with), so when it
// says that of a package the check read through, the allocator is asked for
// about what libzip held when it gave up: the directory read whole and a
// record of some hundred bytes per entry.
bool DirectoryWouldNotFit(const PackageSummary& checked) {
  constexpr std::uint64_t kEntryRecord = 192;
  if (checked.entries > (UINT64_MAX - checked.directoryBytes) / kEntryRecord) return true;
  const std::uint64_t need = checked.directoryBytes + checked.entries * kEntryRecord;
  if (need > SIZE_MAX) return true;
  const std::unique_ptr<char[]> probe(new (std::nothrow) char[static_cast<std::size_t>(need)]);
  return probe == nullptr;
}

// The archive opened for reading, closed (with a log line when that fails) as
// the holder goes.
class OpenArchive {
 public:
  OpenArchive(std::string_view txn, std::string archive) : txn_(txn), path_(std::move(archive)) {}
  OpenArchive(const OpenArchive&) = delete;
  OpenArchive& operator=(const OpenArchive&) = delete;
  // A destructor that throws ends the process: a close error that cannot even
  // be logged is let go.
  ~OpenArchive() {
    if (archive_ == nullptr || zip_close(archive_) == 0) return;
    try {
      const std::string why = zip_strerror(archive_);
      zip_discard(archive_);
      logger::Get()->Error(txn_, why, " IMZipReaderCloseError : Error in closing ZipOpenReader {}",
                           path_);
    } catch (...) {  // NOLINT(bugprone-empty-catch): see above
    }
  }

  // Opens the archive the check read as `checked`.
  Result<zip_t*> Open(const PackageSummary& checked) {
    auto host = platform::HostPath(path_);
    if (!host) return Fail(MakeError(" Failed to open zip file, error:  {}", host.error()));
    if (std::error_code ec; !platform::LibraryOpens(*host, ec)) {
      return Fail(MakeError(" Failed to open zip file, error:  {}", ec.message()));
    }
    int code = 0;
    archive_ = zip_open(platform::PathText(*host).c_str(), ZIP_RDONLY, &code);
    if (archive_ != nullptr) return archive_;
    if (code == ZIP_ER_MEMORY || (code == ZIP_ER_NOZIP && DirectoryWouldNotFit(checked))) {
      return Fail(MakeError(" Failed to open zip file, error:  {}", kListingOutOfMemory));
    }
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Fail(MakeError(" Failed to open zip file, error:  {}", why));
  }

 private:
  std::string_view txn_;
  std::string path_;
  zip_t* archive_ = nullptr;
};

// Whether libzip reads the entries the check read, entry by entry: the names,
// sizes, methods and attributes the unpacking goes by. An archive two readers
// could read in two ways is not unpacked as something that was not checked.
Result<> SameAsChecked(zip_t* archive, const PackageSummary& checked) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::uint64_t digest = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0) {
      return Fail(MakeError(" Failed to open zip file, error:  {}", zip_strerror(archive)));
    }
    PackageEntry entry;
    const char* name = zip_get_name(archive, index, 0);
    entry.name = name != nullptr ? name : "";
    entry.size = stat.size;
    entry.compressedSize = stat.comp_size;
    entry.crc = stat.crc;
    entry.method = stat.comp_method;
    entry.encrypted = stat.encryption_method != ZIP_EM_NONE;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0) {
      entry.system = system;
      entry.attributes = attributes;
    }
    digest = FoldPackageEntry(digest, entry);
  }
  if (count < 0 || static_cast<std::uint64_t>(count) != checked.entries ||
      digest != checked.digest) {
    return Fail(
        MakeError(" Failed to open zip file, error:  Zip archive inconsistent: libzip reads "
                  "other entries than the check read"));
  }
  return {};
}

}  // namespace

Result<> Unzip(std::string_view transactionID, const std::string& archive,
               const std::string& destination, std::string_view root, std::uint64_t maxEntries,
               std::uint64_t maxBytes) {
  const std::string folder = winpath::Clean(destination);
  // The same checks as InspectPackage, again: nothing is written unless they pass.
  auto checked = InspectPackage(transactionID, archive, folder, root, maxEntries);
  if (!checked) return Fail(checked.error());
  // Each entry is held to its declared size as it is written: the declared
  // total bounds what the whole package can write.
  if (checked->unpackedBytes > maxBytes) {
    return Fail(
        MakeError("Refused package: its entries declare {} bytes unpacked, more than the {} "
                  "allowed",
                  checked->unpackedBytes, maxBytes));
  }
  OpenArchive opened(transactionID, archive);
  auto open = opened.Open(*checked);
  if (!open) return Fail(open.error());
  if (auto same = SameAsChecked(*open, *checked); !same) return same;
  if (!exists(folder)) {
    auto host = platform::HostPath(folder);
    std::error_code ec;
    if (host) {
      platform::CreateFolder(*host, ec);
      if (!ec) platform::SetPermissions(*host, static_cast<fs::perms>(kFolderMode), ec);
    }
    if (!host || ec) {
      return Fail(
          MakeError(" Failed to create destination Directory, error:  {}", HostError(host, ec)));
    }
  }
  return Extraction(transactionID, *open, folder).processUnzip();
}

}  // namespace fendrel::utils

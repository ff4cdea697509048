#include "plugin/utils/unzip.hpp"

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/text/ascii.hpp"
#include "base/winpath/winpath.hpp"
#include "common/logger/logger.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/step_hook.hpp"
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

// Where an entry goes inside `destination` (both cleaned Windows path texts),
// or nothing when it would land anywhere else.
std::optional<std::string> Target(const std::string& destination, std::string name, bool folder) {
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  if (name.empty() || winpath::IsSeparator(name.front()) || !winpath::VolumeName(name).empty()) {
    return std::nullopt;
  }
  std::string target = winpath::Clean(winpath::Join({destination, name}));
  // A root such as "C:\\" ends in its separator already.
  const bool inside =
      target.size() > destination.size() &&
      text::EqualFold(std::string_view(target).substr(0, destination.size()), destination) &&
      (winpath::IsSeparator(destination.back()) ||
       winpath::IsSeparator(target[destination.size()]));
  if (inside || (folder && text::EqualFold(target, destination))) return target;
  return std::nullopt;
}

Error HostError(const Result<fs::path>& host, const std::error_code& ec) {
  return host ? MakeError("{}", ec.message()) : host.error();
}

// Why an entry may not be unpacked under `destination` (and its folder
// `root`, when given), or nothing; `seen` collects the targets so far.
std::optional<std::string> Refusal(const std::string& destination, std::string_view root,
                                   const std::string& name, std::unordered_set<std::string>& seen) {
  const bool folder = name.ends_with('/') || name.ends_with('\\');
  const auto target = Target(destination, name, folder);
  if (!target) return fmt::format("it would land outside {}", destination);
  const std::string inside = target->substr(std::min(target->size(), destination.size()));
  const std::vector<std::string> elements = winpath::Elements(inside);
  if (!root.empty() && (elements.empty() || !text::EqualFold(elements.front(), root))) {
    return fmt::format("it is not inside the folder {}", root);
  }
  for (const std::string& element : winpath::Elements(name)) {
    if (element != "." && element != ".." && winpath::IsSpecialFileName(element)) {
      return fmt::format("Windows reads \"{}\" as a device or another name", element);
    }
  }
  if (!folder && !seen.insert(text::AsciiLower(*target)).second) {
    return "an earlier entry names the same file";
  }
  return std::nullopt;
}

class Extraction {
 public:
  Extraction(std::string_view txn, zip_t* archive, std::string destination)
      : txn_(txn), archive_(archive), destination_(std::move(destination)), buffer_(kEntryBuffer) {}

  // Every entry's name checked before anything is written.
  Result<> Check(std::string_view root) const {
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    std::unordered_set<std::string> seen;
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* raw = zip_get_name(archive_, static_cast<zip_uint64_t>(i), 0);
      const std::string name = raw != nullptr ? raw : "";
      if (auto why = Refusal(destination_, root, name, seen)) {
        return Fail(MakeError("Refused archive entry \"{}\": {}", name, *why));
      }
    }
    return {};
  }

  Result<> processUnzip() {
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      if (i == count / 2) platform::ReachedStep("unpacking");  // half of it on the disk
      if (auto done = Entry(static_cast<zip_uint64_t>(i)); !done) return done;
    }
    return {};
  }

 private:
  Result<> Entry(zip_uint64_t index) {
    zip_file_t* content = zip_fopen_index(archive_, index, 0);
    if (content == nullptr) {
      return Fail(MakeError("Failed to Open File, error: {}", zip_strerror(archive_)));
    }
    auto result = Write(index, content);
    if (zip_fclose(content) != 0) {
      const std::string why = zip_strerror(archive_);
      logger::Get()->Error(txn_, why, "FileCloseError : Error in closing file {}",
                           zip_get_name(archive_, index, 0));
    }
    return result;
  }

  Result<> Write(zip_uint64_t index, zip_file_t* content) {
    const char* raw = zip_get_name(archive_, index, 0);
    const std::string name = raw != nullptr ? raw : "";
    const bool folder = name.ends_with('/') || name.ends_with('\\');
    const auto target = Target(destination_, name, folder);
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
    auto copied = Copy(content, file, *target);
    // On the disk before the unpacked folder counts as complete (the caller
    // syncs the tree); buffered bytes that cannot reach the file are a failed
    // copy, not a file cut short without a word.
    if (copied) {
      if (auto synced = platform::SyncTreeMember(file); !synced) {
        copied = Fail(MakeError("sync {}: {}", *target, synced.error()));
      }
    }
    if (std::fclose(file) != 0 && copied) {
      copied = Fail(MakeError("close {}: {}", *target, std::strerror(errno)));
    }
    if (!copied) return Fail(MakeError("Failed to copy file: {}", copied.error()));
    std::error_code ignored;
    fs::permissions(*host, static_cast<fs::perms>(EntryMode(archive_, index)),
                    fs::perm_options::replace, ignored);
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

  Result<> Copy(zip_file_t* content, std::FILE* file, const std::string& target) {
    for (;;) {
      const zip_int64_t read = zip_fread(content, buffer_.data(), buffer_.size());
      if (read < 0) return Fail(MakeError("read: {}", zip_file_strerror(content)));
      if (read == 0) return {};
      const auto size = static_cast<std::size_t>(read);
      if (std::fwrite(buffer_.data(), 1, size, file) != size) {
        return Fail(MakeError("write {}: {}", target, std::strerror(errno)));
      }
    }
  }

  std::string_view txn_;
  zip_t* archive_;
  std::string destination_;
  std::vector<char> buffer_;
  std::unordered_map<std::string, fs::path> made_;  // folded Windows path → host folder
};

}  // namespace

Result<> Unzip(std::string_view transactionID, const std::string& archive,
               const std::string& destination, std::string_view root) {
  auto archiveHost = platform::HostPath(archive);
  if (!archiveHost) {
    return Fail(MakeError(" Failed to open zip file, error:  {}", archiveHost.error()));
  }
  int code = 0;
  zip_t* opened = zip_open(platform::PathText(*archiveHost).c_str(), ZIP_RDONLY, &code);
  if (opened == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Fail(MakeError(" Failed to open zip file, error:  {}", why));
  }
  // Closed on every way out; a read-only archive has nothing to write back.
  const auto close = [&] {
    if (zip_close(opened) == 0) return;
    const std::string why = zip_strerror(opened);
    zip_discard(opened);
    logger::Get()->Error(transactionID, why,
                         " IMZipReaderCloseError : Error in closing ZipOpenReader {}", archive);
  };

  const std::string folder = winpath::Clean(destination);
  if (!exists(folder)) {
    auto host = platform::HostPath(folder);
    std::error_code ec;
    if (host) {
      fs::create_directory(*host, ec);
      if (!ec) fs::permissions(*host, static_cast<fs::perms>(kFolderMode), ec);
    }
    if (!host || ec) {
      close();
      return Fail(
          MakeError(" Failed to create destination Directory, error:  {}", HostError(host, ec)));
    }
  }
  // Closed however the extraction ends, a thrown exception included.
  struct Closing {
    const decltype(close)& run;
    // A destructor that throws ends the process: a close error that cannot
    // even be logged is let go.
    ~Closing() {
      try {
        run();
      } catch (...) {  // NOLINT(bugprone-empty-catch): see above
      }
    }
  } closing{close};
  Extraction extraction(transactionID, opened, folder);
  if (auto checked = extraction.Check(root); !checked) return checked;
  return extraction.processUnzip();
}

}  // namespace fendrel::utils

#include "plugin/utils/unzip.hpp"

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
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

constexpr std::size_t kCopyBuffer = 64 * 1024;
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

class Extraction {
 public:
  Extraction(std::string_view txn, zip_t* archive, std::string destination)
      : txn_(txn), archive_(archive), destination_(std::move(destination)), buffer_(kCopyBuffer) {}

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
      if (auto made = createIfNotExists(*target, kFolderMode); !made) {
        return Fail(MakeError("Failed to create directory, error: {}", made.error()));
      }
      return {};
    }
    if (auto made = createIfNotExists(winpath::Dir(*target), kFolderMode); !made) {
      return Fail(MakeError("Failed to create file, error: {}", made.error()));
    }
    auto host = platform::HostPath(*target);
    std::FILE* file =
        host ? platform::OpenFileNotInherited(platform::PathText(*host), "w+b") : nullptr;
    if (file == nullptr) {
      const Error why =
          host ? MakeError("open {}: {}", *target, std::strerror(errno)) : host.error();
      return Fail(MakeError("Failed to open file for writing, error: {}", why));
    }
    auto copied = Copy(content, file, *target);
    // Buffered bytes that cannot reach the file are a failed copy, not a
    // file cut short without a word.
    if (std::fclose(file) != 0 && copied) {
      copied = Fail(MakeError("close {}: {}", *target, std::strerror(errno)));
    }
    if (!copied) return Fail(MakeError("Failed to copy file: {}", copied.error()));
    std::error_code ignored;
    fs::permissions(*host, static_cast<fs::perms>(EntryMode(archive_, index)),
                    fs::perm_options::replace, ignored);
    return {};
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
};

}  // namespace

Result<> Unzip(std::string_view transactionID, const std::string& archive,
               const std::string& destination) {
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
    logger::Get()->Error(transactionID, why,
                         " IMZipReaderCloseError : Error in closing ZipOpenReader {}", archive);
    zip_discard(opened);
  };

  const std::string root = winpath::Clean(destination);
  if (!exists(root)) {
    auto host = platform::HostPath(root);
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
    ~Closing() { run(); }
  } closing{close};
  return Extraction(transactionID, opened, root).processUnzip();
}

}  // namespace fendrel::utils

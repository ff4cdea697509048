/*
 * Keeps one package on disk beside a record of its MD5, and hands it out again only while the two
 * agree. KeepPackage drops the old record, puts the checked copy in place and writes the new
 * record last, so a run stopped in between leaves a file without a record. LoadKeptPackage treats
 * such a half pair as no package and removes it, and it hashes the whole file again on each load.
 * A file that cannot be examined or read is an error instead, and nothing is removed then.
 */
#include "plugin/brevikmanager/kept_package.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/text/ascii.hpp"
#include "base/winpath/winpath.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/file.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"
#include "plugin/utils/locations.hpp"

namespace fendrel::brevikmanager {
namespace {

constexpr char kKeptName[] = "VOVARU.zip.kept";
constexpr char kRecordSuffix[] = ".md5";
constexpr std::size_t kPiece = 256 * 1024;
// A record is one MD5 and a line break; anything longer is no record.
constexpr std::size_t kLongestRecord = 256;

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The file's and the record's paths on the host, as text.
struct Places {
  std::string file;
  std::string record;
  std::string folder;
};

// Both names come from one host path: the record is the file's text plus the suffix, so it ends in
// VOVARU.zip.kept.md5 and lies in the same folder.
Result<Places> PlacesIn(const std::string& folder) {
  const std::string file = winpath::Join({folder, kKeptName});
  auto fileHost = platform::HostPath(file);
  if (!fileHost) return Fail(fileHost.error());
  auto folderHost = platform::HostPath(folder);
  if (!folderHost) return Fail(folderHost.error());
  const std::string fileText = platform::PathText(*fileHost);
  return Places{fileText, fileText + kRecordSuffix, platform::PathText(*folderHost)};
}

// Hashes what is read from `in` and, when `out` is given, writes it there.
Result<std::string> Stream(std::FILE* in, std::FILE* out, const std::string& from) {
  auto digest = crypto::Digest::Start(crypto::DigestKind::kMD5);
  if (!digest) return Fail(digest.error());
  // One 256 KiB buffer serves the whole stream, so memory use does not grow with the package.
  std::vector<char> buffer(kPiece);
  for (;;) {
    const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), in);
    // fread gives 0 both at the end and on an error; without the ferror test a broken read would
    // pass as the digest of a shorter file.
    if (count == 0) {
      if (std::ferror(in) != 0) return Fail(MakeError("read {}: {}", from, std::strerror(errno)));
      break;
    }
    if (auto added = digest->Update({buffer.data(), count}); !added) return Fail(added.error());
    if (out != nullptr && platform::WriteToFile(out, buffer.data(), count) != count) {
      return Fail(MakeError("write beside {}: {}", from, std::strerror(errno)));
    }
  }
  return digest->FinishHex();
}

}  // namespace

// The path is opened as given, without HostPath, which is why Disagreement passes the host text
// from Places.
Result<std::string> FileMD5(const std::string& path) {
  File in(platform::OpenFileNotInherited(path, "rb"), &std::fclose);
  if (!in) return Fail(MakeError("open {}: {}", path, std::strerror(errno)));
  return Stream(in.get(), nullptr, path);
}

namespace {

// Copies `source` over `target` through a temporary file beside it, renamed
// in place only once its bytes have the MD5 `md5` and reached the disk.
Result<> CopyChecked(const std::string& source, const std::string& target, const std::string& md5) {
  File in(platform::OpenFileNotInherited(source, "rb"), &std::fclose);
  if (!in) return Fail(MakeError("open {}: {}", source, std::strerror(errno)));
  std::string temporary;
  std::FILE* out = platform::CreateTemporaryBeside(target, temporary);
  if (out == nullptr) {
    return Fail(MakeError("create a temporary file beside {}: {}", target, std::strerror(errno)));
  }
  auto copied = Stream(in.get(), out, source);
  Result<> done = copied ? platform::SyncFile(out) : Result<>(Fail(copied.error()));
  // The raw handle has no owner, so it is closed even after a failed copy or sync. A close error
  // is reported only when nothing failed before it.
  if (platform::CloseFile(out) != 0 && done) {
    done = Fail(MakeError("close {}: {}", temporary, std::strerror(errno)));
  }
  // done implies that copied holds a digest, so reading it here is valid.
  if (done && *copied != md5) {
    done = Fail(MakeError("the package {} has the MD5 {}, not {}", source, *copied, md5));
  }
  if (done) done = platform::RenameReplacing(temporary, target);
  // Reached with an error from any step above, a failed rename included, so the temporary file is
  // not left to pile up.
  if (!done) (void)platform::RemoveFile(temporary);
  return done;
}

// Removes the file and its record, whichever is there.
void Forget(const Places& places) {
  // The record goes first: if only one removal succeeds, a lone file remains, which the next load
  // rejects without hashing it.
  std::error_code ignored;
  platform::Remove(platform::FilePath(places.record), ignored);
  platform::Remove(platform::FilePath(places.file), ignored);
}

Result<bool> Present(const std::string& path) {
  std::error_code ec;
  const bool there = platform::Exists(platform::FilePath(path), ec);
  // A failed look is kept apart from "absent", since LoadKeptPackage deletes the other half when
  // one is absent.
  if (ec) return Fail(MakeError("look for {}: {}", path, ec.message()));
  return there;
}

// Why the file and its record are no kept package; nothing when they are one.
Result<std::optional<std::string>> Disagreement(const Places& places, std::string& md5) {
  auto record = platform::ReadWholeFile(places.record, kLongestRecord);
  // An unreadable or malformed record counts as a disagreement, which costs the pair its place; an
  // unreadable package below is a failure and leaves both files.
  if (!record) return std::optional<std::string>(fmt::format("its record: {}", record.error()));
  auto normal = NormalMD5(*record);
  if (!normal) return std::optional<std::string>(fmt::format("its record: {}", normal.error()));
  auto actual = FileMD5(places.file);
  if (!actual) return Fail(actual.error());
  if (*actual != *normal) {
    return std::optional<std::string>(
        fmt::format("its bytes have the MD5 {}, its record says {}", *actual, *normal));
  }
  md5 = *normal;
  return std::optional<std::string>();
}

}  // namespace

// Trimming lets a record's 32 digits and line break, 33 bytes, come back as 32, and lower case
// lets digests be compared as plain strings. Empty text fails on its length.
Result<std::string> NormalMD5(std::string_view md5) {
  std::string normal = text::AsciiLower(text::Trim(md5));
  const bool hex =
      normal.size() == 32 && normal.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!hex) return Fail(MakeError("\"{}\" is no MD5", text::Trim(md5)));
  return normal;
}

Result<std::string> KeptPackageFolder() {
  return utils::PluginFolder();
}

Result<> KeepPackage(const std::string& source, std::string_view md5) {
  auto folder = KeptPackageFolder();
  if (!folder) return Fail(folder.error());
  return KeepPackage(source, md5, *folder);
}

Result<> KeepPackage(const std::string& source, std::string_view md5, const std::string& folder) {
  // The digest and both paths are checked before the disk is touched, so a malformed MD5 leaves an
  // earlier kept package usable.
  auto normal = NormalMD5(md5);
  if (!normal) return Fail(normal.error());
  auto places = PlacesIn(folder);
  if (!places) return Fail(places.error());
  auto from = platform::HostPath(source);
  if (!from) return Fail(from.error());
  std::error_code ec;
  platform::CreateFolders(platform::FilePath(places->folder), ec);
  // From here the earlier package is given up: if the copy fails, its file stays without a record
  // and the next load removes it.
  if (!ec) platform::Remove(platform::FilePath(places->record), ec);
  if (ec) return Fail(MakeError("keep the package in {}: {}", folder, ec.message()));
  if (auto copied = CopyChecked(platform::PathText(*from), places->file, *normal); !copied) {
    return copied;
  }
  if (auto recorded = platform::ReplaceFile(places->record, *normal + "\n"); !recorded) {
    return recorded;
  }
  // Makes the new names in the folder durable; a failure is returned although both files are
  // already in place.
  return platform::SyncFolder(places->folder);
}

Result<std::optional<KeptPackage>> LoadKeptPackage(logger::Log& log, std::string_view txn) {
  auto folder = KeptPackageFolder();
  if (!folder) return Fail(folder.error());
  return LoadKeptPackage(log, txn, *folder);
}

Result<std::optional<KeptPackage>> LoadKeptPackage(logger::Log& log, std::string_view txn,
                                                   const std::string& folder) {
  auto places = PlacesIn(folder);
  if (!places) return Fail(places.error());
  auto file = Present(places->file);
  if (!file) return Fail(file.error());
  auto record = Present(places->record);
  if (!record) return Fail(record.error());
  // Nothing kept is an ordinary result, without a warning. Past this line at least one of the two
  // exists, so the branch below means exactly one is missing.
  if (!*file && !*record) return std::optional<KeptPackage>();
  std::string md5;
  std::optional<std::string> why;
  if (!*file || !*record) {
    why = *file ? "it has no record of its MD5" : "its file is missing";
  } else {
    auto disagreement = Disagreement(*places, md5);
    if (!disagreement) return Fail(disagreement.error());
    why = std::move(*disagreement);
  }
  if (why) {
    log.Warn(txn, "The kept package is not used and is removed: {}", *why);
    Forget(*places);
    return std::optional<KeptPackage>();
  }
  // The path is built from the folder as passed in, not from the host text in Places; md5 is the
  // digest just confirmed against the bytes.
  return std::optional<KeptPackage>(KeptPackage{winpath::Join({folder, kKeptName}), md5});
}

}  // namespace fendrel::brevikmanager

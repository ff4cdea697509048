/*
 * Carries out copies, renames, removals and folder creation on Windows path texts, mapping each
 * path through Host before the file system is asked. Both file copies run through CopyContent,
 * which fills a temporary file and renames it over the destination. copyDirectory walks a listing,
 * hands each entry to the link, folder or file routine and calls itself for subfolders. Nothing is
 * rolled back across entries: a folder copy that fails midway leaves what it had already copied.
 */
#include "plugin/utils/file_copy.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "base/text/ascii.hpp"
#include "base/winpath/winpath.hpp"
#include "platform/file.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"

namespace fendrel::utils {
namespace {

namespace fs = std::filesystem;

constexpr auto kFileMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read;  // 0644

Result<fs::path> Host(const std::string& path) {
  return platform::HostPath(path);
}

}  // namespace

namespace {

constexpr std::size_t kCopyBuffer = 64 * 1024;

// Streams the source into a temporary file beside the destination and
// renames it over the destination, mode 0644; `read` tells whether reading
// failed or writing.
Result<> CopyContent(const std::string& source, const std::string& destination, bool& read) {
  // The flag is set ahead of each stage so that it is right at every early return: mapping or
  // opening the source counts as reading, everything later as writing, unless the loop meets a
  // read error and sets it again.
  read = true;
  auto from = Host(source);
  if (!from) return Fail(from.error());
  const std::string sourceText = platform::PathText(*from);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> input(
      platform::OpenFileNotInherited(sourceText, "rb"), &std::fclose);
  if (!input) return Fail(MakeError("open {}: {}", source, std::strerror(errno)));
  read = false;
  auto to = Host(destination);
  if (!to) return Fail(to.error());
  const std::string target = platform::PathText(*to);
  std::string temporary;
  // A temporary in the target's own folder is on the same volume, which the rename needs to swap
  // the file in without a second copy.
  std::FILE* output = platform::CreateTemporaryBeside(target, temporary);
  if (output == nullptr) {
    return Fail(
        MakeError("create a temporary file beside {}: {}", destination, std::strerror(errno)));
  }
  std::vector<char> buffer(kCopyBuffer);
  Result<> copied;
  for (;;) {
    // A 150000-byte file arrives as 65536, 65536 and 18928 bytes, then a count of 0 ends the loop.
    const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), input.get());
    if (count == 0) {
      // A count of 0 means either the end or an error. Without this test a failed read would pass
      // for a complete copy, and cut content would replace the destination.
      if (std::ferror(input.get()) != 0) {
        read = true;
        copied = Fail(MakeError("read {}: {}", source, std::strerror(errno)));
      }
      break;
    }
    if (platform::WriteToFile(output, buffer.data(), count) != count) {
      copied = Fail(MakeError("write {}: {}", temporary, std::strerror(errno)));
      break;
    }
  }
  // The content must reach the disk before the rename; otherwise a power cut could leave the
  // destination's name on data never written.
  if (copied) copied = platform::SyncFile(output);
  // The close runs after a failure too, so the handle is always released, but its own error counts
  // only when there is no earlier one to report. It comes before the rename because an open handle
  // can block that on Windows.
  if (platform::CloseFile(output) != 0 && copied) {
    copied = Fail(MakeError("close {}: {}", temporary, std::strerror(errno)));
  }
  std::error_code ignored;
  if (copied) {
    // Set before the rename, so the destination appears with its final mode. A mode that cannot be
    // set does not fail the copy.
    platform::SetPermissions(platform::FilePath(temporary), kFileMode, ignored);
    copied = platform::RenameReplacing(temporary, target);
  }
  // A failed rename also lands here. The temporary is removed, and that removal's own error is
  // dropped so the caller gets the original cause.
  if (!copied) {
    platform::Remove(platform::FilePath(temporary), ignored);
    return copied;
  }
  return {};
}

}  // namespace

Result<> CopyFile(const std::string& source, const std::string& destination) {
  bool read = false;
  auto copied = CopyContent(source, destination, read);
  if (copied) return {};
  if (read) return Fail(WrapError(copied.error(), "Failed to read file: {}", copied.error()));
  return Fail(WrapError(copied.error(), "Failed to write file: {}", copied.error()));
}

Result<> copyWithCreate(const std::string& source, const std::string& destination) {
  bool read = false;
  // CopyContent needs the flag, but its value is dropped here because the error goes back without
  // a prefix.
  return CopyContent(source, destination, read);
}

Result<> copySymLink(const std::string& source, const std::string& destination) {
  auto from = Host(source);
  if (!from) return Fail(from.error());
  auto to = Host(destination);
  if (!to) return Fail(to.error());
  std::error_code ec;
  // Reads the link's stored text without following it, so a dangling link copies too and a
  // relative target is resolved from the new place. Unlike a file copy, creating a link fails when
  // the destination already exists.
  const fs::path target = fs::read_symlink(*from, ec);
  if (!ec) fs::create_symlink(target, *to, ec);
  if (ec) return Fail(MakeError("symlink {} {}: {}", source, destination, ec.message()));
  return {};
}

Result<> removeAll(const std::string& path) {
  auto host = Host(path);
  if (!host) return Fail(host.error());
  if (auto removed = platform::RemoveTree(platform::PathText(*host)); !removed) {
    return Fail(WrapError(removed.error(), "remove {}: {}", path, removed.error()));
  }
  return {};
}

Result<> renamePath(const std::string& from, const std::string& to) {
  auto source = Host(from);
  if (!source) return Fail(source.error());
  auto target = Host(to);
  if (!target) return Fail(target.error());
  std::error_code ec;
  platform::Rename(*source, *target, ec);
  if (ec) return Fail(MakeError("rename {} {}: {}", from, to, ec.message()));
  return {};
}

Result<> removeFile(const std::string& path) {
  auto host = Host(path);
  if (!host) return Fail(host.error());
  return platform::RemoveFile(platform::PathText(*host));
}

bool exists(const std::string& path) {
  auto host = Host(path);
  if (!host) return true;  // not "nothing there"
  std::error_code ec;
  (void)platform::Status(*host, ec);
  return !(ec && (ec == std::errc::no_such_file_or_directory));
}

Result<> createIfNotExists(const std::string& path, unsigned mode) {
  // An existing folder keeps its own mode; `mode` applies only to one made here.
  if (exists(path)) return {};
  auto host = Host(path);
  std::error_code ec;
  if (host) {
    platform::CreateFolders(*host, ec);
    // The mask keeps the nine permission bits, so 01755 becomes 0755. Only the last folder gets
    // the mode, not parents made on the way.
    if (!ec) platform::SetPermissions(*host, static_cast<fs::perms>(mode & 0777), ec);
  }
  if (!host || ec) {
    const std::string why = host ? ec.message() : host.error().Text();
    return Fail(MakeError("failed to create directory: '{}', error: '{}'", path, why));
  }
  return {};
}

Result<> copyDirectory(const std::string& source, const std::string& destination) {
  auto from = Host(source);
  if (!from) return Fail(from.error());
  std::error_code ec;
  const auto entries = platform::ListFolder(*from, ec);
  // A listing that stopped part way would otherwise pass for a whole copy.
  if (ec) return Fail(MakeError("list {}: {}", source, ec.message()));
  for (const fs::directory_entry& entry : entries) {
    const std::string name = platform::PathText(entry.path().filename());
    const std::string sourcePath = winpath::Join({source, name});
    const std::string destinationPath = winpath::Join({destination, name});
    // Links are copied as links, whatever they point at.
    const fs::file_status link = platform::SymlinkStatus(entry.path(), ec);
    if (ec) return Fail(MakeError("stat {}: {}", sourcePath, ec.message()));
    Result<> copied;
    if (fs::is_symlink(link)) {
      copied = copySymLink(sourcePath, destinationPath);
    } else if (fs::is_directory(link)) {
      // The folder has to exist before the recursive call, which does not create its destination.
      copied = createIfNotExists(destinationPath, 0755);
      if (copied) copied = copyDirectory(sourcePath, destinationPath);
    } else if (text::AsciiLower(name).find("pexoscheduler.ini") == std::string::npos) {
      copied = CopyFile(sourcePath, destinationPath);
    }
    // A skipped file leaves `copied` at its initial success and the loop goes on:
    // "PexoScheduler.INI.bak" is lowered, contains the name and is passed over. The first real
    // failure ends the whole walk, nested levels included.
    if (!copied) return copied;
  }
  return {};
}

}  // namespace fendrel::utils

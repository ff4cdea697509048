#include "plugin/utils/file_copy.hpp"

#include <filesystem>
#include <system_error>

#include "base/text/ascii.hpp"
#include "base/winpath/winpath.hpp"
#include "platform/file.hpp"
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

// Reads the source whole and puts its bytes in place of the destination, mode
// 0644; `read` tells whether the read failed or the write.
Result<> CopyContent(const std::string& source, const std::string& destination, bool& read) {
  read = true;
  auto from = Host(source);
  if (!from) return Fail(from.error());
  auto content = platform::ReadWholeFile(platform::PathText(*from));
  if (!content) return Fail(content.error());
  read = false;
  auto to = Host(destination);
  if (!to) return Fail(to.error());
  if (auto written = platform::ReplaceFile(platform::PathText(*to), *content); !written) {
    return written;
  }
  std::error_code ignored;
  fs::permissions(*to, kFileMode, fs::perm_options::replace, ignored);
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
  return CopyContent(source, destination, read);
}

Result<> copySymLink(const std::string& source, const std::string& destination) {
  auto from = Host(source);
  if (!from) return Fail(from.error());
  auto to = Host(destination);
  if (!to) return Fail(to.error());
  std::error_code ec;
  const fs::path target = fs::read_symlink(*from, ec);
  if (!ec) fs::create_symlink(target, *to, ec);
  if (ec) return Fail(MakeError("symlink {} {}: {}", source, destination, ec.message()));
  return {};
}

Result<> removeAll(const std::string& path) {
  auto host = Host(path);
  if (!host) return Fail(host.error());
  std::error_code ec;
  fs::remove_all(*host, ec);
  if (ec) return Fail(MakeError("remove {}: {}", path, ec.message()));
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
  (void)fs::status(*host, ec);
  return !(ec && (ec == std::errc::no_such_file_or_directory));
}

Result<> createIfNotExists(const std::string& path, unsigned mode) {
  if (exists(path)) return {};
  auto host = Host(path);
  std::error_code ec;
  if (host) {
    fs::create_directories(*host, ec);
    if (!ec) fs::permissions(*host, static_cast<fs::perms>(mode & 0777), ec);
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
  fs::directory_iterator it(*from, ec);
  if (ec) return Fail(MakeError("open {}: {}", source, ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = platform::PathText(it->path().filename());
    const std::string sourcePath = winpath::Join({source, name});
    const std::string destinationPath = winpath::Join({destination, name});
    // Links are copied as links, whatever they point at.
    const fs::file_status link = fs::symlink_status(it->path(), ec);
    if (ec) return Fail(MakeError("stat {}: {}", sourcePath, ec.message()));
    Result<> copied;
    if (fs::is_symlink(link)) {
      copied = copySymLink(sourcePath, destinationPath);
    } else if (fs::is_directory(link)) {
      copied = createIfNotExists(destinationPath, 0755);
      if (copied) copied = copyDirectory(sourcePath, destinationPath);
    } else if (text::AsciiLower(name).find("pexoscheduler.ini") == std::string::npos) {
      copied = CopyFile(sourcePath, destinationPath);
    }
    if (!copied) return copied;
  }
  // A listing that stopped part way would otherwise pass for a whole copy.
  if (ec) return Fail(MakeError("list {}: {}", source, ec.message()));
  return {};
}

}  // namespace fendrel::utils

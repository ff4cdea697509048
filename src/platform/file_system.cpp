#include "platform/file_system.hpp"

#include "platform/file_fault.hpp"
#include "platform/paths.hpp"

namespace fendrel::platform {
namespace {

namespace fs = std::filesystem;

// Sets `ec` when the machine fails this operation.
bool Injected(FileOperation operation, const fs::path& path, std::error_code& ec) {
  const int error = InjectedFault(operation, path);
  if (error == 0) return false;
  ec = std::error_code(error, std::generic_category());
  return true;
}

}  // namespace

std::string_view FileOperationName(FileOperation operation) {
  switch (operation) {
    case FileOperation::kOpen:
      return "open";
    case FileOperation::kWrite:
      return "write";
    case FileOperation::kSync:
      return "sync";
    case FileOperation::kRename:
      return "rename";
    case FileOperation::kRemove:
      return "remove";
    case FileOperation::kMakeFolder:
      return "make-folder";
    case FileOperation::kList:
      return "list";
    case FileOperation::kAttributes:
      return "attributes";
  }
  return "?";
}

fs::file_status Status(const fs::path& path, std::error_code& ec) {
  if (Injected(FileOperation::kAttributes, path, ec)) return fs::file_status{};
  return fs::status(path, ec);
}

fs::file_status SymlinkStatus(const fs::path& path, std::error_code& ec) {
  if (Injected(FileOperation::kAttributes, path, ec)) return fs::file_status{};
  return fs::symlink_status(path, ec);
}

bool Exists(const fs::path& path, std::error_code& ec) {
  const fs::file_status status = Status(path, ec);
  // Nothing there is an answer, not an error (as std::filesystem::exists).
  if (fs::status_known(status)) ec.clear();
  return fs::exists(status);
}

std::uintmax_t FileSize(const fs::path& path, std::error_code& ec) {
  if (Injected(FileOperation::kAttributes, path, ec)) return static_cast<std::uintmax_t>(-1);
  return fs::file_size(path, ec);
}

fs::space_info Space(const fs::path& path, std::error_code& ec) {
  if (Injected(FileOperation::kAttributes, path, ec)) {
    constexpr auto kUnknown = static_cast<std::uintmax_t>(-1);
    return fs::space_info{kUnknown, kUnknown, kUnknown};
  }
  return fs::space(path, ec);
}

void SetPermissions(const fs::path& path, fs::perms permissions, std::error_code& ec) {
  if (Injected(FileOperation::kAttributes, path, ec)) return;
  fs::permissions(path, permissions, fs::perm_options::replace, ec);
}

bool CreateFolder(const fs::path& path, std::error_code& ec) {
  if (Injected(FileOperation::kMakeFolder, path, ec)) return false;
  return fs::create_directory(path, ec);
}

bool CreateFolders(const fs::path& path, std::error_code& ec) {
  if (Injected(FileOperation::kMakeFolder, path, ec)) return false;
  return fs::create_directories(path, ec);
}

std::vector<fs::directory_entry> ListFolder(const fs::path& path, std::error_code& ec) {
  std::vector<fs::directory_entry> entries;
  if (Injected(FileOperation::kList, path, ec)) return entries;
  fs::directory_iterator it(path, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) entries.clear();
  return entries;
}

void RemoveTemporariesBeside(const fs::path& path) {
  const std::string prefix = PathText(path.filename()) + ".";
  std::error_code ec;
  for (const fs::directory_entry& entry : ListFolder(path.parent_path(), ec)) {
    const std::string name = PathText(entry.path().filename());
    if (name.starts_with(prefix) && name.ends_with(".tmp")) {
      std::error_code ignored;
      Remove(entry.path(), ignored);
    }
  }
}

std::ifstream OpenRead(const fs::path& path, std::error_code& ec) {
  if (Injected(FileOperation::kOpen, path, ec)) return std::ifstream();
  return std::ifstream(path, std::ios::binary);
}

bool LibraryOpens(const fs::path& path, std::error_code& ec) {
  return !Injected(FileOperation::kOpen, path, ec);
}

void Rename(const fs::path& from, const fs::path& to, std::error_code& ec) {
  if (Injected(FileOperation::kRename, from, ec)) return;
  fs::rename(from, to, ec);
}

bool Remove(const fs::path& path, std::error_code& ec) {
  if (Injected(FileOperation::kRemove, path, ec)) return false;
  return fs::remove(path, ec);
}

}  // namespace fendrel::platform

#include "platform/file_system.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/text/ascii.hpp"
#include "platform/file_fault.hpp"
#include "platform/identity.hpp"
#include "platform/paths.hpp"

namespace fendrel::platform {
namespace {

namespace fs = std::filesystem;

// Sets `ec` when the machine fails this operation.
bool Injected(FileOperation operation, const fs::path& path, std::error_code& ec) {
  const int error = InjectedFault(operation, path);
  if (error == 0) return false;
  // The number is an errno value, so the generic category lets callers compare it with std::errc.
  // Without a fault `ec` stays untouched.
  ec = std::error_code(error, std::generic_category());
  return true;
}

}  // namespace

// FaultPlan writes these names into its record of the fault that fired, so changing one changes
// that record.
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
  // A default file_status has type none, which status_known rejects; Exists relies on that to keep
  // `ec` set.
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
  // A missing path has type not_found, a failed query type none; both give false here, and only
  // `ec` tells them apart.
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
  // The permissions are set to exactly these bits, not added to the present ones.
  fs::permissions(path, permissions, fs::perm_options::replace, ec);
}

// The parent must exist already. A folder that is already there gives false with `ec` clear, so
// false alone is no failure.
bool CreateFolder(const fs::path& path, std::error_code& ec) {
  if (Injected(FileOperation::kMakeFolder, path, ec)) return false;
  return fs::create_directory(path, ec);
}

// Counts as one operation however many missing parents it creates.
bool CreateFolders(const fs::path& path, std::error_code& ec) {
  if (Injected(FileOperation::kMakeFolder, path, ec)) return false;
  return fs::create_directories(path, ec);
}

std::vector<fs::directory_entry> ListFolder(const fs::path& path, std::error_code& ec) {
  std::vector<fs::directory_entry> entries;
  if (Injected(FileOperation::kList, path, ec)) return entries;
  fs::directory_iterator it(path, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  // A listing that broke off midway is dropped whole, so a partial list cannot pass for the
  // folder's contents.
  if (ec) entries.clear();
  return entries;
}

namespace {

// The id of the process that made `name`, a temporary of CreateTemporaryBeside
// ("BASE.PID-N.tmp") beside a file named `base` (any name when empty);
// nothing for any other name.
std::optional<std::uint32_t> TemporaryWriter(std::string_view name, std::string_view base) {
  // With base "notes.txt", "notes.txt.4312-0.tmp" loses its suffix; the last dash is at 14 and the
  // dot before it at 9, so the pid is "4312" and the rest equals the base. Searching from the end
  // lets the base hold dots and dashes of its own.
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  const auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos || !digits(name.substr(dash + 1))) return std::nullopt;
  const auto dot = name.rfind('.', dash);
  // A dot at position 0 would leave no base name in front of it.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view pid = name.substr(dot + 1, dash - dot - 1);
  if (!digits(pid) || (!base.empty() && !text::EqualFold(name.substr(0, dot), base))) {
    return std::nullopt;
  }
  std::uint32_t writer = 0;
  const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), writer);
  // Digits alone do not guarantee a fit: 4294967296 is out of range for 32 bits and is refused
  // rather than wrapped to another process's id.
  if (error != std::errc() || end != pid.data() + pid.size()) return std::nullopt;
  return writer;
}

void RemoveDeadTemporaries(const fs::path& folder, std::string_view base) {
  // Listed as it is, never failed by the machine: nothing depends on this
  // clean-up, so a fault here would prove nothing.
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto writer = TemporaryWriter(PathText(it->path().filename()), base);
    // Kept apart from `ec`, so that a file that cannot be examined or removed does not end the
    // loop.
    std::error_code ignored;
    // Only files: a folder or a link of that name is no temporary of a writer.
    if (!writer || !it->is_regular_file(ignored) || it->is_symlink(ignored) ||
        ProcessIdRunning(*writer)) {
      continue;
    }
    Remove(it->path(), ignored);
  }
}

}  // namespace

void RemoveTemporariesBeside(const fs::path& path) {
  const std::string base = PathText(path.filename());
  // An empty base matches any name, so without this check a path ending in a slash would clear
  // temporaries of every file in that folder.
  if (!base.empty()) RemoveDeadTemporaries(path.parent_path(), base);
}

void RemoveTemporariesIn(const fs::path& folder) {
  RemoveDeadTemporaries(folder, {});
}

// `ec` is not cleared when no fault is injected, so it should come in clear; the same holds for
// LibraryOpens.
std::ifstream OpenRead(const fs::path& path, std::error_code& ec) {
  if (Injected(FileOperation::kOpen, path, ec)) return std::ifstream();
  return std::ifstream(path, std::ios::binary);
}

// Opens nothing itself: it is to be asked just before the library is given the path.
bool LibraryOpens(const fs::path& path, std::error_code& ec) {
  return !Injected(FileOperation::kOpen, path, ec);
}

void Rename(const fs::path& from, const fs::path& to, std::error_code& ec) {
  if (Injected(FileOperation::kRename, from, ec)) return;
  fs::rename(from, to, ec);
}

// Unlike RemoveFile, a missing path is no error here: the result is false with `ec` clear.
bool Remove(const fs::path& path, std::error_code& ec) {
  if (Injected(FileOperation::kRemove, path, ec)) return false;
  return fs::remove(path, ec);
}

}  // namespace fendrel::platform

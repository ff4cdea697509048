// Files on Windows: handles that children do not inherit, writes and renames
// made durable.

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/win_text.hpp"

namespace fendrel::platform {

std::FILE* OpenFileNotInherited(const std::string& path, const std::string& mode) {
  // "N": the handle is not inherited.
  return _wfopen(win::Widen(path).c_str(), win::Widen(mode + "N").c_str());
}

Result<std::FILE*> OpenRegularFile(const std::string& path) {
  // The reparse point itself is opened, never what it points at; backup
  // semantics open a folder too, so that it is told apart below.
  HANDLE handle =
      CreateFileW(win::Widen(path).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const Error error = win::LastError();
    return Fail(WrapError(error, "open {}: {}", path, error));
  }
  const auto refuse = [&](const char* kind) {
    CloseHandle(handle);
    return Fail(MakeError("open {}: it is {}, not a regular file", path, kind));
  };
  // A device or a pipe is no file on a disk.
  if (GetFileType(handle) != FILE_TYPE_DISK) return refuse("a device");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    const Error error = win::LastError();
    CloseHandle(handle);
    return Fail(WrapError(error, "open {}: {}", path, error));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return refuse("a link");
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return refuse("a folder");
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return Fail(MakeError("open {}: {}", path, std::strerror(errno)));
  }
  std::FILE* file = _fdopen(fd, "rb");
  if (file == nullptr) {
    const int error = errno;
    _close(fd);
    return Fail(MakeError("open {}: {}", path, std::strerror(error)));
  }
  return file;
}

std::FILE* CreateTemporaryBeside(const std::string& path, std::string& temporary) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary =
        path + "." + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt) + ".tmp";
    // CREATE_NEW fails on any name already there, a link included.
    HANDLE handle = CreateFileW(win::Widen(temporary).c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      errno = EACCES;
      return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
      CloseHandle(handle);
      return nullptr;
    }
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) _close(fd);
    return file;
  }
  errno = EEXIST;
  return nullptr;
}

Result<> SyncFile(std::FILE* file) {
  if (std::fflush(file) != 0) return Fail(MakeError("sync: {}", std::strerror(errno)));
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (!FlushFileBuffers(handle)) return Fail(win::LastError());
  return {};
}

// A folder's entries (names added, renamed, removed) reach the disk when the
// folder's own handle is flushed.
Result<> SyncFolder(const std::string& folder) {
  HANDLE handle =
      CreateFileW(win::Widen(folder.empty() ? "." : folder).c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const Error error = win::LastError();
    return Fail(WrapError(error, "open {}: {}", folder, error));
  }
  const bool flushed = FlushFileBuffers(handle);
  const Error error = win::LastError();
  CloseHandle(handle);
  if (!flushed) return Fail(WrapError(error, "sync {}: {}", folder, error));
  return {};
}

Result<> SyncTree(const std::string& folder) {
  namespace fs = std::filesystem;
  // The files were flushed as they were closed; the folders' entries are
  // flushed where the file system takes a folder's flush (NTFS journals them
  // in any case), so a refusal is no failure.
  (void)SyncFolder(folder);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(FilePath(folder), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_directory(ec)) (void)SyncFolder(PathText(it->path()));
  }
  if (ec) return Fail(MakeError("sync {}: {}", folder, ec.message()));
  return {};
}

Result<> SyncTreeMember(std::FILE* file) {
  return SyncFile(file);
}

Result<> RemoveFile(const std::string& path) {
  if (!DeleteFileW(win::Widen(path).c_str())) return Fail(win::LastError());
  return {};
}

Result<> RemoveTree(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path root = FilePath(path);
  std::error_code ec;
  if (fs::remove_all(root, ec) != static_cast<std::uintmax_t>(-1) && !ec) return {};
  // Unpacked files keep the read-only bit their archive gave them, and
  // Windows deletes no read-only file: clear it everywhere, then try again.
  const auto writable = [](const fs::path& file) {
    const std::wstring name = file.wstring();
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      SetFileAttributesW(name.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    }
  };
  writable(root);
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    writable(it->path());
  }
  ec.clear();
  fs::remove_all(root, ec);
  if (ec) return Fail(MakeError("{}", ec.message()));
  return {};
}

Result<> RenameReplacing(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win::Widen(from).c_str(), win::Widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const Error error = win::LastError();
    return Fail(WrapError(error, "rename {} to {}: {}", from, to, error));
  }
  return {};
}

Result<> SeekFile(std::FILE* file, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
      _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) != 0) {
    return Fail(MakeError("seek to {}: {}", offset, std::strerror(errno != 0 ? errno : EINVAL)));
  }
  return {};
}

Result<std::uint64_t> SizeOfOpenFile(std::FILE* file) {
  const __int64 size = _filelengthi64(_fileno(file));
  if (size < 0) return Fail(MakeError("size: {}", std::strerror(errno)));
  return static_cast<std::uint64_t>(size);
}

}  // namespace fendrel::platform

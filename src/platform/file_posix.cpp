/*
 * Carries out file operations on POSIX: opening, creating temporaries, syncing, renaming,
 * removing, seeking and sizing. Operations that take a path first ask InjectedFault whether to
 * fail, and an injected error is reported through errno as a real one would be. Files opened for
 * writing are registered with OpenedFile, which is how SyncFile, given only a FILE, can be counted
 * against a path. A durable replacement runs in order: CreateTemporaryBeside, write, SyncFile,
 * RenameReplacing, then SyncFolder for the changed entry.
 */
#include "platform/file.hpp"
#include "platform/file_fault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "platform/standin/machine.hpp"
#include "platform/system_error.hpp"

namespace fendrel::platform {
namespace {

// Sets errno when the machine fails this operation.
bool Injected(FileOperation operation, const std::string& path) {
  const int error = InjectedFault(operation, path);
  // errno is left alone when nothing is injected, so callers may read it only after a true result.
  if (error != 0) errno = error;
  return error != 0;
}

// The error number comes in by value, so it is read from errno before building the message can
// change it.
Error InjectedError(int error, std::string_view what, const std::string& path) {
  return MakeError("{} {}: {}", what, path, std::strerror(error));
}

// What a file that is not a regular one is, for an error's text.
const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "something else";
}

}  // namespace

// A file opened with "rb" is not registered, so a later SyncFile on it meets no injected fault;
// "r+b" is registered because of its plus sign.
std::FILE* OpenFileNotInherited(const std::string& path, const std::string& mode) {
  if (Injected(FileOperation::kOpen, path)) return nullptr;
  // "e": O_CLOEXEC.
  std::FILE* file = std::fopen(path.c_str(), (mode + "e").c_str());
  // Only what is written to counts as the file's own operations.
  if (mode.find_first_of("wa+") != std::string::npos) OpenedFile(file, path);
  return file;
}

// The type is checked on the open descriptor, not on the path, so the file that was checked is the
// one that is read even if the name is replaced meanwhile.
Result<std::FILE*> OpenRegularFile(const std::string& path) {
  if (Injected(FileOperation::kOpen, path)) return Fail(InjectedError(errno, "open", path));
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a symbolic link.
    if (errno == ELOOP) return Fail(MakeError("open {}: it is a link, not a regular file", path));
    return Fail(MakeError("open {}: {}", path, std::strerror(errno)));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return Fail(MakeError("open {}: {}", path, std::strerror(error)));
  }
  // A folder opens read-only without an error, so only this check turns it away.
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return Fail(MakeError("open {}: it is {}, not a regular file", path, KindOf(info.st_mode)));
  }
  // A regular file reads the same either way; the flag goes for clarity.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::FILE* file = ::fdopen(fd, "rb");
  // fdopen takes over the descriptor only when it succeeds; on failure it still has to be closed
  // here.
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    return Fail(MakeError("open {}: {}", path, std::strerror(error)));
  }
  return file;
}

// The fault is asked for once, under the final path, so retries do not count as further opens. An
// injected failure leaves `temporary` as it was; otherwise it holds the last name tried.
std::FILE* CreateTemporaryBeside(const std::string& path, std::string& temporary) {
  if (Injected(FileOperation::kOpen, path)) return nullptr;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // For "a.txt" in process 4312 the first name is "a.txt.4312-0.tmp", then "a.txt.4312-1.tmp" if
    // that is taken. TemporaryWriter in file_system.cpp parses this form, so the two must change
    // together.
    temporary = path + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".tmp";
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      std::FILE* file = ::fdopen(fd, "wb");
      if (file == nullptr) ::close(fd);
      OpenedFile(file, temporary);
      return file;
    }
    // Only a taken name is worth another attempt. After the hundredth, errno is still EEXIST for
    // the caller.
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

Result<> SyncFile(std::FILE* file) {
  if (const int error = InjectedFault(FileOperation::kSync, file); error != 0) {
    return Fail(MakeError("sync: {}", std::strerror(error)));
  }
  // The order matters: fflush hands the stdio buffer to the kernel and fsync sends the kernel's
  // data to the disk. The other way round, buffered bytes would be missed.
  if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) {
    return Fail(MakeError("sync: {}", std::strerror(errno)));
  }
  return {};
}

// The fault is matched against `from`, not `to`. An existing file at `to` is replaced in one step,
// which needs both names on the same file system.
Result<> RenameReplacing(const std::string& from, const std::string& to) {
  if (Injected(FileOperation::kRename, from)) {
    return Fail(MakeError("rename {} to {}: {}", from, to, std::strerror(errno)));
  }
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return Fail(MakeError("rename {} to {}: {}", from, to, ec.message()));
  return {};
}

Result<> RemoveFile(const std::string& path) {
  if (Injected(FileOperation::kRemove, path)) {
    return Fail(InjectedError(errno, "remove", path));
  }
  // POSIX would unlink a file that is in use, so the machine's locks are consulted to give the
  // sharing violation Windows would.
  if (auto machine = standin::Machine::FromEnvironment();
      machine && machine->IsLocked(standin::FileLockName(path))) {
    return Fail(MakeSystemError(kErrorSharingViolation));
  }
  std::error_code ec;
  // remove returns false without an error when nothing was there; that becomes a file-not-found
  // error here, whereas RemoveTree succeeds on a missing path.
  if (!std::filesystem::remove(path, ec) && !ec) return Fail(MakeSystemError(kErrorFileNotFound));
  if (ec) return Fail(MakeError("remove {}: {}", path, ec.message()));
  return {};
}

Result<> RemoveTree(const std::string& path) {
  namespace fs = std::filesystem;
  if (Injected(FileOperation::kRemove, path)) return Fail(MakeError("{}", std::strerror(errno)));
  if (auto machine = standin::Machine::FromEnvironment()) {
    // As on Windows, a file held open inside the folder stops its removal.
    const std::string tree = standin::FileLockName(path);
    for (const std::string& locked : machine->LockedFiles()) {
      // The slash check keeps siblings apart: for a tree ending in "app", a lock on "app/x.dll"
      // matches but one on "app2/x.dll" does not.
      if (locked == tree || (locked.starts_with(tree) && locked[tree.size()] == '/')) {
        const Error held = MakeSystemError(kErrorSharingViolation);
        return Fail(
            WrapError(held, "{}: {}", locked.substr(std::string_view("file:").size()), held));
      }
    }
  }
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Fail(MakeError("{}", ec.message()));
  return {};
}

// syncfs writes out the whole file system that holds `folder`. It sees only what has reached the
// kernel, so the tree's files must be flushed or closed beforehand.
Result<> SyncTree(const std::string& folder) {
  if (Injected(FileOperation::kSync, folder)) return Fail(InjectedError(errno, "sync", folder));
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(MakeError("open {}: {}", folder, std::strerror(errno)));
  // One call for every file of the tree, however many there are.
  const bool synced = syncfs(fd) == 0;
  const int error = errno;
  close(fd);
  if (!synced) return Fail(MakeError("sync {}: {}", folder, std::strerror(error)));
  return {};
}

// Nothing to do per file, as SyncTree covers them all at once; on Windows this call does the
// flushing.
Result<> SyncTreeMember(std::FILE*) {
  return {};
}

Result<> SyncFolder(const std::string& folder) {
  if (Injected(FileOperation::kSync, folder)) return Fail(InjectedError(errno, "sync", folder));
  // An empty name stands for the current folder, as the parent of a bare file name is empty.
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(MakeError("open {}: {}", folder, std::strerror(errno)));
  const bool synced = fsync(fd) == 0;
  const int error = errno;
  close(fd);
  if (!synced) return Fail(MakeError("sync {}: {}", folder, std::strerror(error)));
  return {};
}

Result<> SeekFile(std::FILE* file, std::uint64_t offset) {
  // off_t is signed, so a larger offset would turn negative in the cast below. With a 64-bit off_t
  // the last accepted offset is 2^63-1.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return Fail(MakeError("seek to {}: {}", offset, std::strerror(EOVERFLOW)));
  }
  if (::fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
    return Fail(MakeError("seek to {}: {}", offset, std::strerror(errno)));
  }
  return {};
}

// Bytes still in the stdio buffer are not included; the read or write position does not move.
Result<std::uint64_t> SizeOfOpenFile(std::FILE* file) {
  struct stat info {};
  if (::fstat(::fileno(file), &info) != 0) {
    return Fail(MakeError("size: {}", std::strerror(errno)));
  }
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace fendrel::platform

// What the file functions do alike on every system, over the few that differ.

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/file.hpp"
#include "platform/file_fault.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"

namespace fendrel::platform {

std::size_t WriteToFile(std::FILE* file, const void* data, std::size_t size) {
  // An injected fault writes nothing and returns 0, which a caller sees as a short write.
  if (const int error = InjectedFault(FileOperation::kWrite, file); error != 0) {
    errno = error;
    return 0;
  }
  return std::fwrite(data, 1, size, file);
}

int CloseFile(std::FILE* file) {
  // What is still buffered is written now: a full disk may show here.
  const int error = InjectedFault(FileOperation::kWrite, file);
  // Called while `file` is still valid; after fclose the pointer may not be used.
  ClosingFile(file);
  const int closed = std::fclose(file);
  // The file is closed even when a fault is injected, and errno is set last because fclose may
  // change it.
  if (error != 0) {
    errno = error;
    return EOF;
  }
  return closed;
}

Result<> ReplaceFile(const std::string& path, std::string_view content) {
  namespace fs = std::filesystem;
  const auto failed = [](ReplaceStep step, Error cause) {
    return Fail(Error(std::make_shared<ReplaceFailure>(step, std::move(cause))));
  };
  std::string temporary;
  std::FILE* file = CreateTemporaryBeside(path, temporary);
  if (file == nullptr) {
    return failed(ReplaceStep::kCreate,
                  MakeError("create a temporary file beside {}: {}", path, std::strerror(errno)));
  }
  std::error_code ec;
  // With no file at `path` to copy from, the temporary file keeps the permissions it was made
  // with.
  if (const auto status = Status(FilePath(path), ec); !ec && fs::exists(status)) {
    SetPermissions(FilePath(temporary), status.permissions(), ec);
  }
  const bool written = WriteToFile(file, content.data(), content.size()) == content.size();
  // Saved at once, since the sync and the close below may overwrite errno.
  const int write_error = errno;
  // The sync needs the open file, and must come before the rename so that `path` never names text
  // that has not reached the disk.
  const auto synced = written ? SyncFile(file) : Result<>{};
  // Closed after a failed write or sync too, before the file is renamed or removed. The chain
  // below reports the first step that failed.
  const bool closed = CloseFile(file) == 0;
  Result<> outcome;
  if (!written) {
    outcome = failed(ReplaceStep::kWrite,
                     MakeError("write {}: {}", temporary, std::strerror(write_error)));
  } else if (!synced) {
    outcome = failed(ReplaceStep::kWrite, synced.error());
  } else if (!closed) {
    outcome =
        failed(ReplaceStep::kWrite, MakeError("close {}: {}", temporary, std::strerror(errno)));
  } else if (auto renamed = RenameReplacing(temporary, path); !renamed) {
    outcome = failed(ReplaceStep::kRename, renamed.error());
  }
  if (!outcome) {
    // The result in `ec` is ignored: the caller gets the step that failed, not the clean-up's
    // error.
    Remove(FilePath(temporary), ec);
    return outcome;
  }
  (void)SyncFolder(PathText(FilePath(path).parent_path()));
  return {};
}

namespace {

// Reads `file` to its end and closes it; see ReadWholeFile.
Result<std::string> ReadAndClose(std::FILE* file, const std::string& path, std::size_t maxBytes) {
  std::string content;
  char buffer[65536];
  while (content.size() <= maxBytes) {
    // One byte past the limit is enough to know the file is too long.
    const std::size_t left = maxBytes - content.size();
    // With a limit of 100000, the first read asks for 65536 bytes and the second for 34464 + 1; a
    // total of 100001 ends the loop and is refused below. The 1 is added only to a small `left`,
    // so the default limit cannot overflow.
    const std::size_t n =
        std::fread(buffer, 1, left < sizeof buffer ? left + 1 : sizeof buffer, file);
    if (n == 0) break;
    content.append(buffer, n);
  }
  // The error flag and errno are both taken before fclose, which ends the stream and may change
  // errno.
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (failed) return Fail(MakeError("read {}: {}", path, std::strerror(error)));
  if (content.size() > maxBytes) {
    return Fail(MakeError("read {}: file larger than {} bytes", path, maxBytes));
  }
  return content;
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path, std::size_t maxBytes) {
  std::FILE* file = OpenFileNotInherited(path, "rb");
  if (file == nullptr) return Fail(MakeError("open {}: {}", path, std::strerror(errno)));
  return ReadAndClose(file, path, maxBytes);
}

// Differs from ReadWholeFile only in how the file is opened; ReadAndClose closes it in both.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes) {
  auto file = OpenRegularFile(path);
  if (!file) return Fail(file.error());
  return ReadAndClose(*file, path, maxBytes);
}

}  // namespace fendrel::platform

#pragma once

// Files the plug-in keeps open while it starts other programs.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace fendrel::platform {

// std::fopen with `mode`, but the handle is not inherited by child processes:
// a program started and left running must not keep the file open (on Windows
// that would stop it from being renamed). Null on failure, with errno set.
std::FILE* OpenFileNotInherited(const std::string& path, const std::string& mode);

// Creates a new file for writing beside `path`, under a name no other writer
// uses ("PATH.PID-N.tmp", its name put in `temporary`): exclusively, never
// through a file or link already at that name, and not inherited by child
// processes. Null on failure, with errno set.
std::FILE* CreateTemporaryBeside(const std::string& path, std::string& temporary);

// std::fwrite and std::fclose for files of the plug-in's logic: points where
// the stand-in machine can fail a write (platform/file_fault.hpp), errno set.
// CloseFile closes the file whatever it returns.
std::size_t WriteToFile(std::FILE* file, const void* data, std::size_t size);
int CloseFile(std::FILE* file);

// Pushes what was written to `file` through to the disk.
Result<> SyncFile(std::FILE* file);

// Makes the renames and removals done in `folder` durable (nothing to do where
// the file system records them on its own).
Result<> SyncFolder(const std::string& folder);

// Makes the files and folders written under `folder` durable: once it
// returns, a power cut leaves none of them empty or missing. Here the file
// system is synced at once; on Windows every file written through
// SyncTreeMember was flushed as it was closed, and the folders are flushed
// where the file system allows it.
Result<> SyncTree(const std::string& folder);
// Flushes a file about to be closed that a SyncTree call will cover; nothing
// to do where SyncTree syncs the whole file system.
Result<> SyncTreeMember(std::FILE* file);

// Renames `from` to `to`, replacing a file there.
Result<> RenameReplacing(const std::string& from, const std::string& to);

// Deletes the file at `path`. A file that is missing fails with
// ERROR_FILE_NOT_FOUND (2); one that another process holds open (on the
// stand-in machine: one marked locked) with ERROR_SHARING_VIOLATION (32).
Result<> RemoveFile(const std::string& path);

// Removes the file or folder at `path` with everything in it; nothing there is
// success. Read-only files are removed too (Windows refuses to delete one
// until its attribute is cleared). A file that another process holds open (on
// the stand-in machine: one marked locked) fails the removal with
// ERROR_SHARING_VIOLATION (32); on Windows what could be removed is gone.
Result<> RemoveTree(const std::string& path);

// Replaces the content of the file at `path` (made when missing) with
// `content`: the new text goes to a temporary file of its own beside it
// (CreateTemporaryBeside), reaches the disk and
// is renamed over the file, so the file is never left half written. The file
// keeps its permissions. A failure is a ReplaceFailure naming its step.
Result<> ReplaceFile(const std::string& path, std::string_view content);

// The step of ReplaceFile that failed: making the temporary file, writing it
// through to the disk, or putting it in place of the file.
enum class ReplaceStep { kCreate, kWrite, kRename };

class ReplaceFailure final : public Error::Value {
 public:
  ReplaceFailure(ReplaceStep step, Error cause) : step_(step), cause_(std::move(cause)) {}
  ReplaceStep step() const { return step_; }
  std::string Text() const override { return cause_.Text(); }
  const Error* Unwrap() const override { return &cause_; }

 private:
  ReplaceStep step_;
  Error cause_;
};

// The whole content of the file at `path`; a file longer than `maxBytes` is
// refused after reading one byte more, so an endless one ends the read too.
Result<std::string> ReadWholeFile(const std::string& path,
                                  std::size_t maxBytes = static_cast<std::size_t>(-1));

// The regular file at `path` itself, open for reading (not inherited by child
// processes): a link there is not followed, and anything but a regular file
// (a FIFO, a device, a folder) is refused without waiting on it, as a FIFO
// with no writer would make an open wait.
Result<std::FILE*> OpenRegularFile(const std::string& path);

// ReadWholeFile of a file opened with OpenRegularFile: for the plug-in's own
// state files and journal, which are never links nor anything but files.
Result<std::string> ReadRegularFile(const std::string& path,
                                    std::size_t maxBytes = static_cast<std::size_t>(-1));

// Moves the position of `file` to `offset` bytes from its start, past 4 GiB
// too (where the C library's long, 32 bits on Windows, cannot count).
Result<> SeekFile(std::FILE* file, std::uint64_t offset);

// The size in bytes of the file `file` is open on.
Result<std::uint64_t> SizeOfOpenFile(std::FILE* file);

}  // namespace fendrel::platform

#pragma once

// Fault injection for the plug-in's file operations. On the stand-in machine
// its fail-io setting (fendrel-machine fail-io N ERRNO) makes the Nth file
// operation on the machine's drives fail with ERRNO, once, as a full disk, a
// failing disk or a denied access would; only the first process to make such
// an operation after the setting is made counts (the plug-in, not the programs
// it starts). The product build compiles the hook to nothing.

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace fendrel::platform {

enum class FileOperation {
  kOpen,
  kWrite,
  kSync,
  kRename,
  kRemove,
  kMakeFolder,
  kList,
  kAttributes
};

std::string_view FileOperationName(FileOperation operation);

#ifdef _WIN32
inline int InjectedFault(FileOperation, const std::filesystem::path&) {
  return 0;
}
inline int InjectedFault(FileOperation, std::FILE*) {
  return 0;
}
inline void OpenedFile(std::FILE*, const std::filesystem::path&) {}
inline void ClosingFile(std::FILE*) {}
#else
// The error number to fail this operation on `host` with, or 0 to go ahead.
int InjectedFault(FileOperation operation, const std::filesystem::path& host);
// The same for an operation on an open file: counted when the file was opened
// on the machine's drives (OpenedFile).
int InjectedFault(FileOperation operation, std::FILE* file);
// Files opened at `host`, and closed, so that their writes are counted.
void OpenedFile(std::FILE* file, const std::filesystem::path& host);
void ClosingFile(std::FILE* file);
#endif

}  // namespace fendrel::platform

// Files on Windows: handles that children do not inherit, writes made durable,
// and whole-file replacement.

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/file.hpp"
#include "platform/win_text.hpp"

namespace fendrel::platform {

std::FILE* OpenFileNotInherited(const std::string& path, const std::string& mode) {
  // "N": the handle is not inherited.
  return _wfopen(win::Widen(path).c_str(), win::Widen(mode + "N").c_str());
}

Result<> SyncFile(std::FILE* file) {
  if (std::fflush(file) != 0) return Fail(MakeError("sync: {}", std::strerror(errno)));
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (!FlushFileBuffers(handle)) return Fail(win::LastError());
  return {};
}

// A rename made with MOVEFILE_WRITE_THROUGH is on the disk when it returns.
Result<> SyncFolder(const std::string&) {
  return {};
}

Result<> ReplaceFile(const std::string& path, std::string_view content) {
  const std::string temporary = path + ".tmp";
  std::FILE* file = OpenFileNotInherited(temporary, "wb");
  if (file == nullptr) return Fail(MakeError("open {}: {}", temporary, std::strerror(errno)));
  const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
  const int write_error = errno;
  const auto synced = written ? SyncFile(file) : Result<>{};
  const bool closed = std::fclose(file) == 0;
  Result<> outcome;
  if (!written) {
    outcome = Fail(MakeError("write {}: {}", temporary, std::strerror(write_error)));
  } else if (!synced) {
    outcome = Fail(synced.error());
  } else if (!closed) {
    outcome = Fail(MakeError("close {}: {}", temporary, std::strerror(errno)));
  } else if (!MoveFileExW(win::Widen(temporary).c_str(), win::Widen(path).c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    outcome =
        Fail(WrapError(win::LastError(), "rename {} to {}: {}", temporary, path, win::LastError()));
  }
  if (!outcome) DeleteFileW(win::Widen(temporary).c_str());
  return outcome;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::FILE* file = OpenFileNotInherited(path, "rb");
  if (file == nullptr) return Fail(MakeError("open {}: {}", path, std::strerror(errno)));
  std::string content;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (failed) return Fail(MakeError("read {}: {}", path, std::strerror(error)));
  return content;
}

}  // namespace fendrel::platform

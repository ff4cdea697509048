#include "platform/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace fendrel::platform {

std::FILE* OpenFileNotInherited(const std::string& path, const std::string& mode) {
  // "e": O_CLOEXEC.
  return std::fopen(path.c_str(), (mode + "e").c_str());
}

Result<> SyncFile(std::FILE* file) {
  if (std::fflush(file) != 0 || fsync(fileno(file)) != 0) {
    return Fail(MakeError("sync: {}", std::strerror(errno)));
  }
  return {};
}

Result<> SyncFolder(const std::string& folder) {
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(MakeError("open {}: {}", folder, std::strerror(errno)));
  const bool synced = fsync(fd) == 0;
  const int error = errno;
  close(fd);
  if (!synced) return Fail(MakeError("sync {}: {}", folder, std::strerror(error)));
  return {};
}

Result<> ReplaceFile(const std::string& path, std::string_view content) {
  namespace fs = std::filesystem;
  const std::string temporary = path + ".tmp";
  std::FILE* file = OpenFileNotInherited(temporary, "wb");
  if (file == nullptr) return Fail(MakeError("open {}: {}", temporary, std::strerror(errno)));
  std::error_code ec;
  if (const auto status = fs::status(path, ec); !ec && fs::exists(status)) {
    fs::permissions(temporary, status.permissions(), ec);
  }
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
  } else if (fs::rename(temporary, path, ec); ec) {
    outcome = Fail(MakeError("rename {} to {}: {}", temporary, path, ec.message()));
  }
  if (!outcome) {
    fs::remove(temporary, ec);
    return outcome;
  }
  (void)SyncFolder(fs::path(path).parent_path().string());
  return {};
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

#include "platform/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

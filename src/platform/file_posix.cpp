#include "platform/file.hpp"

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

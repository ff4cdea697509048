#include "platform/file.hpp"

namespace fendrel::platform {

std::FILE* OpenFileNotInherited(const std::string& path, const std::string& mode) {
  // "e": O_CLOEXEC.
  return std::fopen(path.c_str(), (mode + "e").c_str());
}

}  // namespace fendrel::platform

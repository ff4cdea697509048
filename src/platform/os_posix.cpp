#include "platform/os.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

namespace fendrel::platform {

Result<std::string> HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name) != 0) {
    return Fail(MakeError("gethostname: {}", std::strerror(errno)));
  }
  name[HOST_NAME_MAX] = '\0';
  return std::string(name);
}

std::string ProgramPathAsInvoked() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(cmdline, first, '\0');
  return first;
}

}  // namespace fendrel::platform

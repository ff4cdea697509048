#include "platform/os.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/standin/machine.hpp"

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

Result<std::string> ExecutablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return Fail(MakeError("executable path: {}", error.message()));
  return path.string();
}

// The stand-in machine says what kind of Windows it is.
Result<ProductType> OsProductType() {
  auto machine = standin::Machine::FromEnvironment();
  if (!machine) return Fail(machine.error());
  return standin::ReadProductType(*machine);
}

}  // namespace fendrel::platform

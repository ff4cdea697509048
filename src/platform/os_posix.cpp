#include "platform/os.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "platform/standin/machine.hpp"

namespace fendrel::platform {

Result<std::string> HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name) != 0) {
    return Fail(MakeError("gethostname: {}", std::strerror(errno)));
  }
  // POSIX does not promise a terminator when the name is cut to fit the buffer.
  name[HOST_NAME_MAX] = '\0';
  return std::string(name);
}

// The kernel ends each argument with a NUL, so "a\0\0b\0" gives "a", "" and "b", keeping empty
// arguments. An unreadable file gives an empty list.
std::vector<std::string> ProcessArguments() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  std::string argument;
  while (std::getline(cmdline, argument, '\0')) arguments.push_back(argument);
  return arguments;
}

std::string ProgramPathAsInvoked() {
  const auto arguments = ProcessArguments();
  return arguments.empty() ? std::string() : arguments.front();
}

Result<std::string> ExecutablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return Fail(MakeError("executable path: {}", error.message()));
  return path.string();
}

std::chrono::system_clock::time_point WallClockNow() {
  return std::chrono::system_clock::now();
}

std::chrono::minutes LocalUtcOffset(std::chrono::sys_seconds at) {
  const std::time_t seconds = at.time_since_epoch().count();
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return std::chrono::minutes(0);
  // tm_gmtoff counts seconds east of UTC, daylight saving at `at` included: 19800 gives 330
  // minutes, -12600 gives -210.
  return std::chrono::duration_cast<std::chrono::minutes>(std::chrono::seconds(local.tm_gmtoff));
}

// The stand-in machine says what kind of Windows it is.
Result<ProductType> OsProductType() {
  auto machine = standin::Machine::FromEnvironment();
  if (!machine) return Fail(machine.error());
  return standin::ReadProductType(*machine);
}

}  // namespace fendrel::platform

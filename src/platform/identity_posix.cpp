#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "platform/identity.hpp"

namespace fendrel::platform {
namespace {

// The kernel's id of this boot: start times count from it.
std::string BootID() {
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(file, id);
  return id;
}

// Field 22 of /proc/PID/stat, the start time in clock ticks since boot; empty
// for a process that is gone or a zombie.
std::string StartTime(const std::string& pid) {
  std::ifstream file("/proc/" + pid + "/stat");
  std::string stat;
  std::getline(file, stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // After "pid (comm)": state is field 3, the start time field 22.
  for (int number = 3; number <= 22 && fields >> field; ++number) {
    if (number == 3 && (field == "Z" || field == "X")) return {};
    if (number == 22) return field;
  }
  return {};
}

}  // namespace

std::uint32_t CurrentProcessId() {
  return static_cast<std::uint32_t>(::getpid());
}

std::string CurrentProcessIdentity() {
  const std::string pid = std::to_string(::getpid());
  return pid + ":" + BootID() + ":" + StartTime(pid);
}

bool ProcessIdentityRunning(std::string_view identity) {
  const auto first = identity.find(':');
  const auto last = identity.rfind(':');
  if (first == std::string_view::npos || first == last) return false;
  const std::string_view pid = identity.substr(0, first);
  int number = 0;
  const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), number);
  if (error != std::errc() || end != pid.data() + pid.size() || number <= 0) return false;
  if (identity.substr(first + 1, last - first - 1) != BootID()) return false;
  const std::string started = StartTime(std::string(pid));
  return !started.empty() && started == identity.substr(last + 1);
}

bool ProcessIdRunning(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // EPERM: there, but another user's.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie has ended: only its parent has yet to reap it.
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(file, stat);
  // After "pid (comm) " comes the state.
  const auto close = stat.rfind(')');
  const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
  return state != 'Z' && state != 'X';
}

Result<std::string> FileIdentity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return Fail(MakeError("stat {}: {}", path, std::strerror(errno)));
  }
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

}  // namespace fendrel::platform

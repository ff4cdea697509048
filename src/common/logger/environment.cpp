/*
 * Supplies the process's name and folder, the time and the host name. The name and folder are
 * computed on first use and kept. The clock and the host-name lookup sit behind one mutex in
 * Sources, where an empty function selects the platform's own.
 */
#include "common/logger/environment.hpp"

#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/os.hpp"
#include "platform/paths.hpp"

namespace fendrel::logger {
namespace {

struct Sources {
  std::mutex mutex;
  std::function<Timestamp()> clock;
  std::function<Result<std::string>()> hostNameLookup;
  std::optional<std::string> cachedHostName;
};

// Built on first use, so a logger created during static initialisation in another source file
// finds it ready.
Sources& sources() {
  static Sources s;
  return s;
}

}  // namespace

const std::string& ProcessName() {
  static const std::string name =
      platform::PathText(platform::FilePath(platform::ProgramPathAsInvoked()).filename());
  return name;
}

const std::string& ProcessFolder() {
  static const std::string folder = [] {
    auto parent = platform::FilePath(platform::ProgramPathAsInvoked()).parent_path();
    return parent.empty() ? std::string(".") : platform::PathText(parent);
  }();
  return folder;
}

Timestamp Now() {
  auto& s = sources();
  {
    // A replacement clock runs under this lock, so it must not call Now, HostName or the setters
    // itself.
    std::lock_guard lock(s.mutex);
    if (s.clock) return s.clock();
  }
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(platform::WallClockNow());
}

std::string HostName(std::string_view filler) {
  auto& s = sources();
  std::lock_guard lock(s.mutex);
  if (s.cachedHostName) return *s.cachedHostName;
  auto name = s.hostNameLookup ? s.hostNameLookup() : platform::HostName();
  // Not cached, so the next call tries the lookup again.
  if (!name) return std::string(filler);
  s.cachedHostName = *name;
  return *name;
}

namespace testing {

void SetClock(std::function<Timestamp()> clock) {
  auto& s = sources();
  std::lock_guard lock(s.mutex);
  s.clock = std::move(clock);
}

void SetHostNameLookup(std::function<Result<std::string>()> lookup) {
  auto& s = sources();
  std::lock_guard lock(s.mutex);
  s.hostNameLookup = std::move(lookup);
  // A name cached earlier would otherwise keep the new lookup from being called.
  s.cachedHostName.reset();
}

}  // namespace testing
}  // namespace fendrel::logger

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/standin/machine.hpp"
#include "platform/step_hook.hpp"

namespace fendrel::platform {
namespace {

// Holds the process at the step while the machine's file "paused" exists,
// which it makes; only the first process to get there, and only once, so that
// a second plug-in run meanwhile passes.
void PauseAt(const std::filesystem::path& root, std::string_view step) {
  static bool paused = false;
  if (paused) return;
  paused = true;
  const std::filesystem::path marker = root / "paused";
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string note = std::string(step) + " " + std::to_string(::getpid()) + "\n";
  (void)!::write(fd, note.data(), note.size());
  ::close(fd);
  std::error_code ec;
  while (std::filesystem::exists(marker, ec)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

void ReachedStep(std::string_view step) {
  // Read once: a step may be reached once per unpacked file.
  static const auto machine = standin::Machine::FromEnvironment();
  static const std::string kill_at =
      machine ? standin::ReadKillStep(*machine).value_or("") : std::string();
  // "throw:STEP" throws there instead, as a fault inside the step would;
  // "pause:STEP" holds the process there, as a slow step would.
  constexpr std::string_view kThrow = "throw:";
  constexpr std::string_view kPause = "pause:";
  const bool throws = kill_at.starts_with(kThrow);
  const bool pauses = kill_at.starts_with(kPause);
  const std::string_view at = throws   ? std::string_view(kill_at).substr(kThrow.size())
                              : pauses ? std::string_view(kill_at).substr(kPause.size())
                                       : std::string_view(kill_at);
  if (at.empty() || step != at) return;
  if (throws) throw std::runtime_error("fault injected at the step " + std::string(step));
  if (pauses) return PauseAt(machine->root(), step);
  ::raise(SIGKILL);
}

}  // namespace fendrel::platform

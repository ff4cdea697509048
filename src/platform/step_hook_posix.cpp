#include <signal.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/standin/machine.hpp"
#include "platform/step_hook.hpp"

namespace fendrel::platform {

void ReachedStep(std::string_view step) {
  // Read once: a step may be reached once per unpacked file.
  static const std::string kill_at = [] {
    auto machine = standin::Machine::FromEnvironment();
    return machine ? standin::ReadKillStep(*machine).value_or("") : std::string();
  }();
  // "throw:STEP" throws there instead, as a fault inside the step would.
  constexpr std::string_view kThrow = "throw:";
  const bool throws = kill_at.starts_with(kThrow);
  const std::string_view at = throws ? std::string_view(kill_at).substr(kThrow.size()) : kill_at;
  if (at.empty() || step != at) return;
  if (throws) throw std::runtime_error("fault injected at the step " + std::string(step));
  ::raise(SIGKILL);
}

}  // namespace fendrel::platform

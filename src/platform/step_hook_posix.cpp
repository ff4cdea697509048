#include <signal.h>

#include <optional>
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
  if (!kill_at.empty() && step == kill_at) ::raise(SIGKILL);
}

}  // namespace fendrel::platform

/*
 * Turns a service state into a fixed lower-case name; the views point to string literals and stay
 * valid.
 */
#include "platform/service_control.hpp"

namespace fendrel::platform {

std::string_view ServiceStateName(ServiceState state) {
  switch (state) {
    case ServiceState::kStopped:
      return "stopped";
    case ServiceState::kStartPending:
      return "start-pending";
    case ServiceState::kStopPending:
      return "stop-pending";
    case ServiceState::kRunning:
      return "running";
    case ServiceState::kContinuePending:
      return "continue-pending";
    case ServiceState::kPausePending:
      return "pause-pending";
    case ServiceState::kPaused:
      return "paused";
  }
  // Reached by a number outside the enum, which a cast from a system status can produce.
  return "unknown";
}

}  // namespace fendrel::platform

/*
 * Waits in real time, with no scaling; a bound of 0 is over at once.
 */
#include <thread>

#include "platform/sleep_wait.hpp"

namespace fendrel::platform {

void WaitFor(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

bool WithinBound(std::chrono::steady_clock::duration elapsed, std::chrono::milliseconds bound) {
  return elapsed < bound;
}

}  // namespace fendrel::platform

#include <thread>

#include "platform/sleep_wait.hpp"

namespace fendrel::platform {

void WaitFor(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace fendrel::platform

// The fixed waits and their test hook, alike on every system.

#include "platform/sleep.hpp"

#include <mutex>

#include "platform/sleep_wait.hpp"

namespace fendrel::platform {
namespace {

std::mutex hook_mutex;
std::function<void(std::chrono::milliseconds)> sleep_hook;

}  // namespace

void Sleep(std::chrono::milliseconds duration) {
  {
    std::lock_guard lock(hook_mutex);
    if (sleep_hook) {
      sleep_hook(duration);
      return;
    }
  }
  if (duration.count() > 0) WaitFor(duration);
}

namespace testing {
void SetSleepHook(std::function<void(std::chrono::milliseconds)> hook) {
  std::lock_guard lock(hook_mutex);
  sleep_hook = std::move(hook);
}
}  // namespace testing

}  // namespace fendrel::platform

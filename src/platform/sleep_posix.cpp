#include "platform/sleep.hpp"

#include <mutex>
#include <thread>

#include "platform/standin/machine.hpp"

namespace fendrel::platform {
namespace {

std::mutex hook_mutex;
std::function<void(std::chrono::milliseconds)> sleep_hook;

// The stand-in machine's wait scale; a machine that cannot be read waits as asked.
double WaitScale() {
  auto machine = standin::Machine::FromEnvironment();
  if (!machine) return 1.0;
  return standin::ReadWaitScale(*machine).value_or(1.0);
}

}  // namespace

void Sleep(std::chrono::milliseconds duration) {
  {
    std::lock_guard lock(hook_mutex);
    if (sleep_hook) {
      sleep_hook(duration);
      return;
    }
  }
  const double scale = WaitScale();
  if (scale <= 0 || duration.count() <= 0) return;
  std::this_thread::sleep_for(
      std::chrono::duration<double, std::milli>(static_cast<double>(duration.count()) * scale));
}

namespace testing {
void SetSleepHook(std::function<void(std::chrono::milliseconds)> hook) {
  std::lock_guard lock(hook_mutex);
  sleep_hook = std::move(hook);
}
}  // namespace testing

}  // namespace fendrel::platform

// The fixed waits and their test hook, alike on every system.

#include "platform/sleep.hpp"

#include <mutex>
#include <thread>

#include "platform/sleep_wait.hpp"

namespace fendrel::platform {
namespace {

// Guards sleep_hook, which one thread may replace while another is in Sleep.
std::mutex hook_mutex;
std::function<void(std::chrono::milliseconds)> sleep_hook;

}  // namespace

void Sleep(std::chrono::milliseconds duration) {
  {
    // The hook runs with the lock held, so it must not call Sleep or SetSleepHook itself. The real
    // wait comes after the lock is released, so sleeping threads do not block each other.
    std::lock_guard lock(hook_mutex);
    if (sleep_hook) {
      sleep_hook(duration);
      return;
    }
  }
  if (duration.count() > 0) WaitFor(duration);
}

ReadyWait WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds bound,
                    std::chrono::milliseconds interval) {
  using std::chrono::steady_clock;
  const auto start = steady_clock::now();
  const auto took = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start);
  };
  for (;;) {
    // Asked before the bound is checked, so a condition that already holds succeeds even with a
    // bound of 0.
    if (ready()) return {true, took()};
    if (!WithinBound(steady_clock::now() - start, bound)) return {false, took()};
    std::this_thread::sleep_for(interval);
  }
}

namespace testing {
void SetSleepHook(std::function<void(std::chrono::milliseconds)> hook) {
  std::lock_guard lock(hook_mutex);
  sleep_hook = std::move(hook);
}
}  // namespace testing

}  // namespace fendrel::platform

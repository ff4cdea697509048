#pragma once

// Every fixed wait of the plug-in goes through Sleep. On the stand-in machine
// its wait scale stretches or shrinks the waits (0: none at all), so a whole
// install runs in seconds; tests can watch the waits instead.

#include <chrono>
#include <functional>

namespace fendrel::platform {

void Sleep(std::chrono::milliseconds duration);

// How a wait for a condition ended.
struct ReadyWait {
  bool ready = false;
  std::chrono::milliseconds took{0};
};

// Waits until `ready` holds, asking every `interval`, never longer than
// `bound` (on the stand-in machine: the bound under its wait scale, and, as
// for a fixed wait, at least until the programs started without waiting have
// ended, within the bound itself). `ready` is asked at least once.
ReadyWait WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds bound,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(200));

namespace testing {
// Replaces the real wait (null restores it); the hook sees the duration asked for.
void SetSleepHook(std::function<void(std::chrono::milliseconds)> hook);
}  // namespace testing

}  // namespace fendrel::platform

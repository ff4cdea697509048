#pragma once

// Every fixed wait of the plug-in goes through Sleep. On the stand-in machine
// its wait scale stretches or shrinks the waits (0: none at all), so a whole
// install runs in seconds; tests can watch the waits instead.

#include <chrono>
#include <functional>

namespace fendrel::platform {

void Sleep(std::chrono::milliseconds duration);

namespace testing {
// Replaces the real wait (null restores it); the hook sees the duration asked for.
void SetSleepHook(std::function<void(std::chrono::milliseconds)> hook);
}  // namespace testing

}  // namespace fendrel::platform

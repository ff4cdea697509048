#pragma once

// The system's side of Sleep: the wait itself, once the test hook passed.

#include <chrono>

namespace fendrel::platform {

void WaitFor(std::chrono::milliseconds duration);

// Whether a wait for a condition that began `elapsed` ago with `bound` goes on.
bool WithinBound(std::chrono::steady_clock::duration elapsed, std::chrono::milliseconds bound);

#ifndef _WIN32
// Waits until the programs started and left running have ended, at most
// `limit`.
void AwaitStartedPrograms(std::chrono::milliseconds limit);
// Whether a program started and left running still runs.
bool AnyStartedProgramRunning();
#endif

}  // namespace fendrel::platform

#pragma once

// The system's side of Sleep: the wait itself, once the test hook passed.

#include <chrono>

namespace fendrel::platform {

void WaitFor(std::chrono::milliseconds duration);

#ifndef _WIN32
// Waits until the programs started and left running have ended, at most
// `limit`.
void AwaitStartedPrograms(std::chrono::milliseconds limit);
#endif

}  // namespace fendrel::platform

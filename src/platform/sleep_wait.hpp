#pragma once

// The system's side of Sleep: the wait itself, once the test hook passed.

#include <chrono>

namespace fendrel::platform {

void WaitFor(std::chrono::milliseconds duration);

}  // namespace fendrel::platform

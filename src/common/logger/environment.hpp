#pragma once

// Process-wide facts the logger reads: the process name and folder, the clock
// and the host name. Tests replace the clock and the host-name lookup.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace fendrel::logger {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// The file name of the program path as invoked, extension included.
const std::string& ProcessName();
// The folder part of the program path as invoked ("." when it has none).
const std::string& ProcessFolder();

Timestamp Now();

// The system's host name, looked up on first need and cached; `filler` when the
// lookup fails, in which case nothing is cached.
std::string HostName(std::string_view filler);

namespace testing {
// An empty function restores the system's.
void SetClock(std::function<Timestamp()> clock);
// Also forgets the cached host name.
void SetHostNameLookup(std::function<Result<std::string>()> lookup);
}  // namespace testing

}  // namespace fendrel::logger

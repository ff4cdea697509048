#pragma once

// Facts about the running operating system and process.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.hpp"

namespace fendrel::platform {

// The computer's host name.
Result<std::string> HostName();

// The program path exactly as the process was invoked (its first argument);
// empty when it cannot be read.
std::string ProgramPathAsInvoked();

// The process's arguments, the program path as invoked first.
std::vector<std::string> ProcessArguments();

// The full path of the running executable.
Result<std::string> ExecutablePath();

// The time of day. The C++ library's own system clock goes through the C
// runtime's time_t, which a 32-bit Windows program has 32 bits wide: it wraps in
// January 2038. This one reads the system's 64-bit time.
std::chrono::system_clock::time_point WallClockNow();

// A Windows FILETIME (100 ns ticks since 1601-01-01 UTC) as a time point.
constexpr std::chrono::system_clock::time_point FromFileTime(std::uint64_t ticks) {
  using namespace std::chrono;
  using Ticks = duration<std::int64_t, std::ratio<1, 10'000'000>>;
  return time_point_cast<system_clock::duration>(sys_days{January / 1 / 1601} +
                                                 Ticks(static_cast<std::int64_t>(ticks)));
}

// The offset from UTC of the local time at `at`.
std::chrono::minutes LocalUtcOffset(std::chrono::sys_seconds at);

// The product type of the operating system, numbered as Windows numbers it.
enum class ProductType { kWorkstation = 1, kDomainController = 2, kServer = 3 };
Result<ProductType> OsProductType();

}  // namespace fendrel::platform

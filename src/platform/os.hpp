#pragma once

// Facts about the running operating system and process.

#include <chrono>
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

// The offset from UTC of the local time at `at`.
std::chrono::minutes LocalUtcOffset(std::chrono::sys_seconds at);

// The product type of the operating system, numbered as Windows numbers it.
enum class ProductType { kWorkstation = 1, kDomainController = 2, kServer = 3 };
Result<ProductType> OsProductType();

}  // namespace fendrel::platform

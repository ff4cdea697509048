#pragma once

// Facts about the running operating system and process.

#include <string>

#include "common/error/error.hpp"

namespace fendrel::platform {

// The computer's host name.
Result<std::string> HostName();

// The program path exactly as the process was invoked (its first argument);
// empty when it cannot be read.
std::string ProgramPathAsInvoked();

}  // namespace fendrel::platform

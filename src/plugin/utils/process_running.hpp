#pragma once

// Whether a program runs: the installer guard of the start-up and the kill
// passes over the legacy agent's processes ask this.

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error/error.hpp"
#include "platform/process.hpp"

namespace fendrel::utils {

using ProcessSnapshot = std::function<Result<std::vector<platform::ProcessEntry>>()>;

// True when the executable file name of a running process contains one of the
// names, both lower-cased ("irsetup" matches IRSETUP.EXE, "pexo" PEXOKill.exe).
// A snapshot that cannot be taken finds nothing.
bool IsProcessRunningByName(std::span<const std::string> names,
                            const ProcessSnapshot& snapshot = platform::ListProcesses);

}  // namespace fendrel::utils

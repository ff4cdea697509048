/*
 * Tests every process of a single snapshot against the names by lower-cased substring search, so
 * an empty name matches any process and an empty list none.
 */
#include "plugin/utils/process_running.hpp"

#include "base/text/ascii.hpp"

namespace fendrel::utils {

bool IsProcessRunningByName(std::span<const std::string> names, const ProcessSnapshot& snapshot) {
  auto processes = snapshot();
  if (!processes) return false;
  for (const auto& process : *processes) {
    const std::string executable = text::AsciiLower(process.executable);
    for (const auto& name : names) {
      if (executable.find(text::AsciiLower(name)) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace fendrel::utils

#include "plugin/utils/process_running.hpp"

#include <algorithm>
#include <cctype>

namespace fendrel::utils {
namespace {

std::string Lower(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

bool IsProcessRunningByName(std::span<const std::string> names, const ProcessSnapshot& snapshot) {
  auto processes = snapshot();
  if (!processes) return false;
  for (const auto& process : *processes) {
    const std::string executable = Lower(process.executable);
    for (const auto& name : names) {
      if (executable.find(Lower(name)) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace fendrel::utils

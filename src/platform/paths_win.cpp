// On Windows a Windows path text is the path itself.

#include "platform/paths.hpp"
#include "platform/win_text.hpp"

namespace fendrel::platform {

Result<std::filesystem::path> HostPath(std::string_view windows_path) {
  return std::filesystem::path(win::Widen(windows_path));
}

}  // namespace fendrel::platform

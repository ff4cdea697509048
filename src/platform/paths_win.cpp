// On Windows a Windows path text is the path itself.

#include "platform/paths.hpp"
#include "platform/win_text.hpp"

namespace fendrel::platform {

Result<std::filesystem::path> HostPath(std::string_view windows_path) {
  return FilePath(windows_path);
}

std::filesystem::path FilePath(std::string_view utf8) {
  return std::filesystem::path(win::Widen(utf8));
}

std::string PathText(const std::filesystem::path& path) {
  return win::Narrow(path.native());
}

}  // namespace fendrel::platform

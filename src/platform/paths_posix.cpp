// Windows path texts on the stand-in machine's drives.

#include "platform/paths.hpp"

#include <string>

#include "base/winpath/winpath.hpp"
#include "platform/standin/machine.hpp"

namespace fendrel::platform {
namespace {

// The entry of `folder` named `name` without letter case: the exact name when
// it exists, else the first entry equal to it folded, else `name` itself (a
// path to something not made yet).
std::string ExistingCase(const std::filesystem::path& folder, const std::string& name) {
  std::error_code error;
  if (std::filesystem::exists(folder / name, error)) return name;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string entry = it->path().filename().string();
    if (standin::EqualFold(entry, name)) return entry;
  }
  return name;
}

}  // namespace

Result<std::filesystem::path> HostPath(std::string_view windows_path) {
  const std::string volume = winpath::VolumeName(windows_path);
  if (volume.empty()) {
    std::string host(windows_path);
    for (char& c : host) {
      if (c == '\\') c = '/';
    }
    return std::filesystem::path(host);
  }
  auto machine = standin::Machine::FromEnvironment();
  if (!machine)
    return Fail(WrapError(machine.error(), "no drive for {}: {}", windows_path, machine.error()));
  std::filesystem::path host;
  std::string rest;
  if (volume.size() == 2 && volume[1] == ':') {
    host = machine->DriveFolder(volume[0]);
    // Cleaning resolves "." and ".." on the text, so a path never climbs out
    // of its drive.
    std::string_view after = windows_path.substr(2);
    while (!after.empty() && winpath::IsSeparator(after.front())) after.remove_prefix(1);
    rest = winpath::Clean("\\" + std::string(after));
  } else {
    host = machine->root() / "unc";
    rest = winpath::Clean(windows_path);  // \\host\share\... becomes unc/host/share/...
  }
  for (const auto& element : winpath::Elements(rest)) {
    // Cleaning leaves "." and ".." only in a share's own names: they would
    // lead out of the machine.
    if (element == "." || element == "..") {
      return Fail(MakeError("{} names no place on the stand-in machine", windows_path));
    }
    host /= ExistingCase(host, element);
  }
  return host;
}

std::filesystem::path FilePath(std::string_view utf8) {
  return std::filesystem::path(utf8);
}

std::string PathText(const std::filesystem::path& path) {
  return path.string();
}

}  // namespace fendrel::platform

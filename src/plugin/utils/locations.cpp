/*
 * Derives folder paths from two registry values, a service's command line and the legacy agent's
 * InstallationPath. The legacy folders come from the stored path when there is one, else from the
 * parent of the Talvora folder, and last from a fixed Program Files path. Functions returning a
 * Result pass the registry error on, while those returning a plain string turn it into an empty
 * string or the fixed path.
 */
#include "plugin/utils/locations.hpp"

#include "base/text/ascii.hpp"
#include "base/winpath/winpath.hpp"
#include "platform/registry.hpp"

namespace fendrel::utils {
namespace {

using platform::RegistryAccess;
using platform::RegistryKey;
using platform::RegistryRoot;
using platform::RegistryView;

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty match is found at every position and the loop
// would not end.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The legacy folder or its backup: the stored path upper-cased with
// "\VOVARU\" turned into `replacement`, else the parent folder and `name`. A
// stored path without its closing backslash is read as if it had one, so that
// the folder and its backup never come out the same.
std::string LegacyFolder(std::string_view replacement, std::string_view name) {
  if (std::string path = GetVOVARUInstallationPath(); !path.empty()) {
    path = text::AsciiUpper(path);
    if (!path.ends_with('\\')) path += '\\';
    ReplaceAll(path, "\\VOVARU\\", replacement);
    return path;
  }
  auto parent = LegacyParentDir();
  if (!parent) return "C:\\Program Files (x86)\\" + std::string(name);
  return *parent + std::string(name);
}

}  // namespace

Result<std::string> TalvoraInstallationDir() {
  auto key = RegistryKey::Open(RegistryRoot::kLocalMachine, kTalvoraServiceKey,
                               RegistryAccess::kRead, RegistryView::k64);
  if (!key) return Fail(key.error());
  auto image = key->GetString("ImagePath");
  if (!image) return Fail(image.error());
  std::string path = *image;
  // With blanks as '#', the command line "C:\X Y\Talvora\a.exe" "-s" holds "#" between its two
  // quoted parts. The cut there drops the second part and the closing quote, and Trim takes the
  // opening one.
  ReplaceAll(path, " ", "#");
  path = path.substr(0, path.find("\"#\""));
  path = std::string(text::Trim(path, "\""));
  if (const auto word = path.find("Talvora"); word != std::string::npos) {
    path.resize(word + std::string_view("Talvora").size());
  }
  ReplaceAll(path, "#", " ");
  return path;
}

Result<std::string> GetVOVARUInstallDir() {
  auto key = RegistryKey::Open(RegistryRoot::kLocalMachine, kVOVARUKey, RegistryAccess::kReadWrite,
                               RegistryView::k32);
  if (!key) return Fail(key.error());
  auto path = key->GetString("InstallationPath");
  if (!path) return Fail(path.error());
  while (path->ends_with('\\')) path->pop_back();
  return path;
}

std::string GetVOVARUInstallationPath() {
  auto key = RegistryKey::Open(RegistryRoot::kLocalMachine, kVOVARUKey, RegistryAccess::kQuery,
                               RegistryView::k32);
  if (!key) return {};
  return key->GetString("InstallationPath").value_or("");
}

Result<std::string> LegacyParentDir() {
  auto folder = GetVOVARUInstallDir();
  if (!folder || folder->empty()) {
    folder = TalvoraInstallationDir();
    if (!folder) return Fail(folder.error());
  }
  const auto separator = folder->find_last_of("\\/");
  return separator == std::string::npos ? std::string() : folder->substr(0, separator + 1);
}

Result<std::string> PluginFolder() {
  auto talvora = TalvoraInstallationDir();
  if (!talvora) return Fail(talvora.error());
  return winpath::Join({*talvora, "plugin", "fendrel"});
}

std::string LegacyParentFolder() {
  auto parent = LegacyParentDir();
  return parent ? *parent : std::string("C:\\Program Files (x86)");
}

std::string VOVARUDirLocation() {
  return LegacyFolder("\\VOVARU", "VOVARU");
}

std::string VOVARUBackupDirLocation() {
  return LegacyFolder("\\VOVARUBKP", "VOVARUBKP");
}

}  // namespace fendrel::utils

#include "plugin/brevikmanager/leftovers.hpp"

#include <set>
#include <string_view>
#include <vector>

#include "base/text/ascii.hpp"
#include "base/winpath/winpath.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"
#include "plugin/brevikmanager/folder_mark.hpp"
#include "plugin/brevikmanager/manager_internal.hpp"
#include "plugin/brevikmanager/package_download.hpp"
#include "plugin/brevikmanager/request_lease.hpp"
#include "plugin/brevikmanager/swap_journal.hpp"
#include "plugin/utils/locations.hpp"

namespace fendrel::brevikmanager {
namespace {

// Windows paths of the files written, each once whatever its letter case.
class WrittenFiles {
 public:
  void Add(const std::string& folder, std::string_view name) {
    if (folder.empty() || name.empty()) return;
    const std::string path = winpath::Join({folder, std::string(name)});
    if (seen_.insert(text::AsciiLower(path)).second) paths_.push_back(path);
  }
  const std::vector<std::string>& Paths() const { return paths_; }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> paths_;
};

}  // namespace

void RemoveDeadTemporaries(const model::PluginConfig& config, const std::string& statusPath) {
  // The status file lies where the host keeps the configuration.
  if (!statusPath.empty()) platform::RemoveTemporariesBeside(platform::FilePath(statusPath));

  WrittenFiles written;
  if (auto talvora = utils::TalvoraInstallationDir()) {
    // Every file of the plug-in's own folder is the plug-in's.
    if (auto own = utils::PluginFolder()) {
      if (auto host = platform::HostPath(*own)) platform::RemoveTemporariesIn(*host);
    }
    for (const std::string& setupDir : {config.BrevikSetupDir, std::string(kEditionSetupFolder)}) {
      if (setupDir.empty()) continue;
      const std::string setup = winpath::Join({*talvora, setupDir});
      for (const std::string& name :
           {std::string(kMobileIni), std::string(kMobileIni) + ".backup", std::string(kPackageName),
            PackageFileName(config.BrevikSetupYUPAURL),
            PackageFileName(config.BrevikSetupWIRAURL)}) {
        written.Add(setup, name);
      }
    }
  }
  // The journal lies beside the legacy folder, where its settings are set aside.
  // The journal and the request's lease lie beside the legacy folder, where
  // its settings are set aside.
  for (const std::string& file : {SwapJournalPath(), RequestLeasePath()}) {
    written.Add(winpath::Dir(file), winpath::Base(file));
  }
  written.Add(utils::LegacyParentFolder(), kMobileIni);
  for (const std::string& folder : {utils::VOVARUDirLocation(), utils::VOVARUBackupDirLocation()}) {
    written.Add(folder, kMobileIni);
    written.Add(folder, kFolderMarkName);
    written.Add(folder, "Configuration\\DeviceList.ini");
    written.Add(folder, "Uninstall\\uninstall.xml");
  }
  for (const std::string& path : written.Paths()) {
    if (auto host = platform::HostPath(path)) platform::RemoveTemporariesBeside(*host);
  }
}

}  // namespace fendrel::brevikmanager

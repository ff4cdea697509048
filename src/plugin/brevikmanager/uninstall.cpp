#include "plugin/brevikmanager/uninstall.hpp"

#include <filesystem>

#include "base/winpath/winpath.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "plugin/brevikmanager/folder_swap.hpp"
#include "plugin/brevikmanager/services_control.hpp"
#include "plugin/model/update_steps.hpp"
#include "plugin/utils/locations.hpp"

namespace fendrel::brevikmanager {

namespace {

bool UninstallerPresent(const std::string& path) {
  auto host = platform::HostPath(path);
  std::error_code ignored;
  return host && std::filesystem::is_regular_file(platform::Status(*host, ignored));
}

}  // namespace

Result<> UninstallBrevik(const model::PluginConfig& config, logger::Log& log, std::string_view txn,
                         const model::ProxySetting*) {
  log.Info(txn, "Uninstalling Brevik and waiting for it to finish...");
  auto folder = utils::GetVOVARUInstallDir();
  if (!folder) {
    // An agent whose registration never came (an install cut short after its
    // folder was in place) has no InstallationPath, but its folder and its
    // uninstaller are there: it is installed all the same.
    const std::string unregistered = utils::VOVARUDirLocation();
    if (!UninstallerPresent(winpath::Join({unregistered, config.BrevikUninstallWindows}))) {
      log.Error(txn, "Uninstall 1.0", "No 1.0 installation detected : {}", folder.error());
      return {};
    }
    log.Info(txn,
             "The registry names no installation ({}), but {} holds the agent: uninstalling it",
             folder.error(), unregistered);
    folder = unregistered;
  }
  log.Debug(txn, "Checking for {} at location : {}", config.BrevikUninstallWindows, *folder);
  const std::string uninstaller = winpath::Join({*folder, config.BrevikUninstallWindows});
  const std::string data = winpath::Join({*folder, config.BrevikUninstallWindowsXML});
  auto host = platform::HostPath(uninstaller);
  std::error_code ec;
  const bool found = host && std::filesystem::is_regular_file(platform::Status(*host, ec));
  // An uninstaller that cannot be looked for is no uninstaller that is not there.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(MakeError("Error occurred while uninstalling Brevik with err: {}: {}", uninstaller,
                          ec.message()));
  }
  if (!found) {
    log.Debug(txn, "Uninstallation script not found returning... {} ", uninstaller);
    return {};
  }
  log.Debug(txn, "Installation found for Brevik, Uninstalling...");
  // The uninstaller stops the agent: on record, so that a run killed in the
  // middle has whatever it left started again by the next request.
  FolderSwap journal(config, log);
  if (auto begun = journal.Begin(txn); !begun) {
    return Fail(MakeError("Error occurred while uninstalling Brevik with err: {}", begun.error()));
  }
  journal.Reached(model::step::kUninstalling);
  // "/u:" and the data file are one argument, quoted as a whole when needed.
  auto ran = RunBounded({uninstaller, "/u:" + data, "/S"}, true);
  journal.Close(txn);
  if (!ran) {
    return Fail(MakeError("Error occurred while uninstalling Brevik with err: {}", ran.error()));
  }
  if (ran->exit_code != 0) {
    return Fail(MakeError("Error occurred while uninstalling Brevik with err: {}",
                          platform::ExitStatusError(ran->exit_code)));
  }
  log.Debug(txn, "{}", ran->output);
  return {};
}

Result<> DeleteRegIDWithWebPost(std::string_view, const model::ProxySetting*) {
  return {};
}

}  // namespace fendrel::brevikmanager

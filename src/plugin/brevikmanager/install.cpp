// Bringing the legacy agent to the published package: the download when the
// package changed or is missing, the stop, the folder swap, the uninstall data,
// the registration, and on every way out after the stop the restart.

#include <filesystem>

#include "base/winpath/winpath.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/sleep.hpp"
#include "platform/step_hook.hpp"
#include "plugin/brevikmanager/folder_swap.hpp"
#include "plugin/brevikmanager/manager.hpp"
#include "plugin/brevikmanager/package_download.hpp"
#include "plugin/brevikmanager/services_control.hpp"
#include "plugin/brevikmanager/uninstall_data.hpp"
#include "plugin/config/config.hpp"
#include "plugin/utils/file_copy.hpp"
#include "plugin/utils/locations.hpp"

namespace fendrel::brevikmanager {
namespace {

constexpr char kPluginTxn[] = "FENDREL-PLUGIN";
constexpr char kPackageName[] = "VOVARU.zip";
constexpr char kReverting[] = "Reverting legacy agent to old version";
constexpr auto kCarryOverPause = std::chrono::seconds(10);

bool IsRegularFile(const std::string& path) {
  auto host = platform::HostPath(path);
  std::error_code ignored;
  return host && std::filesystem::is_regular_file(std::filesystem::symlink_status(*host, ignored));
}

bool IsFolder(const std::string& path) {
  auto host = platform::HostPath(path);
  std::error_code ignored;
  return host && std::filesystem::is_directory(*host, ignored);
}

// Runs `action` when the scope ends, however it ends.
template <typename Action>
struct AtExit {
  Action action;
  ~AtExit() { action(); }
};
template <typename Action>
AtExit(Action) -> AtExit<Action>;

}  // namespace

void RemoveStrayProgramFile() {
  const std::string folder = utils::VOVARUDirLocation();
  const std::string stray = folder.substr(0, 1) + ":\\Program";
  if (IsRegularFile(stray)) (void)utils::removeFile(stray);
}

Result<> brevikManager::InstallBrevik(std::string_view txn, std::string_view, std::string_view,
                                      const model::ProxySetting* proxy) {
  auto talvora = utils::TalvoraInstallationDir();
  if (!talvora) {
    return Fail(
        WrapError(talvora.error(), "No Talvora installation detected. Error: {}", talvora.error()));
  }
  auto setupType = getSetupType(txn);
  if (!setupType) {
    return Fail(WrapError(setupType.error(), "Failed to detect Server/Desktop. Error: {}",
                          setupType.error()));
  }
  const std::string url = *setupType == model::kDesktopEdition ? config->BrevikSetupYUPAURL
                                                               : config->BrevikSetupWIRAURL;
  auto published = GetZIPMD5(txn, proxy);
  if (published.error) {
    return Fail(WrapError(*published.error, "GetZIPMD5. zipMD5: {} Error: {}", published.md5,
                          *published.error));
  }
  log->Debug(kPluginTxn, "zipMD5 : {} CurrentMd5Value : {}", published.md5,
             statusConfig->CurrentMD5Value);

  const std::string setupFolder = winpath::Join({*talvora, config->BrevikSetupDir});
  const std::string package = winpath::Join({setupFolder, kPackageName});
  const std::string fileName = PackageFileName(url);
  bool downloadNeeded = published.md5 != statusConfig->CurrentMD5Value || !utils::exists(package);
  if (!downloadNeeded) {
    // A package left by an earlier run is used only once its digest checks out.
    if (auto verified = VerifyPackage(*communication, txn, url, package, proxy); !verified) {
      log->Error(txn, "Unable to download", "The package in the set-up folder is not usable: {}",
                 verified.error());
      downloadNeeded = true;
    }
  }
  if (downloadNeeded) {
    if (auto flagged = config::UpdateIsInstalled(statusConfig, statusPath_, false); !flagged) {
      log->Error(txn, "FailedUpdateIsInstalled", "Failed to update IsInstalled flag {}",
                 flagged.error());
    }
    if (utils::exists(package)) {
      log->Info(kPluginTxn,
                "Deleting existing VOVARU.zip from legacysetup folder before downloading new zip");
      if (auto removed = utils::removeFile(package); !removed) {
        return Fail(WrapError(removed.error(),
                              "Failed to Delete existing legacy zip file before downloading new "
                              "zip, err: {}",
                              removed.error()));
      }
    }
    auto downloaded =
        Download(*log, txn, url, fileName, setupFolder, config->LegacySetupDnldRetryCount,
                 config->LegacySetupDnldRetryDelayInSeconds, proxy);
    const std::string target = setupFolder + "\\" + fileName;
    // A file no digest has checked yet is checked against the digest fetched again.
    if (!downloaded.error && !downloaded.verified) {
      if (auto verified = VerifyPackage(*communication, txn, url, target, proxy); !verified) {
        downloaded.error = verified.error();
      }
    }
    if (downloaded.error) {
      log->Error(txn, "Unable to download", "Failed to download file {} with {} retries, {} ",
                 fileName, config->LegacySetupDnldRetryCount, *downloaded.error);
      log->Info(txn,
                "Trying with powershell download parameters are url {}, filename {}  filepath {} ",
                url, fileName, setupFolder);
      (void)utils::removeFile(package);
      powershellDownload(*log, txn, url, fileName, setupFolder);
      std::optional<Error> failed;
      if (!utils::exists(package)) {
        failed = *downloaded.error;
      } else if (auto verified = VerifyPackage(*communication, txn, url, package, proxy);
                 !verified) {
        (void)utils::removeFile(package);
        failed = verified.error();
      }
      if (failed) {
        log->Error(txn, "Unable to download with powershell",
                   "Failed to download file {} with {} retries, {} ", fileName,
                   config->LegacySetupDnldRetryCount, *failed);
        return Fail(WrapError(*failed, "Powershell failed to download file {} with {} retries, {} ",
                              fileName, config->LegacySetupDnldRetryCount, *failed));
      }
    }
    if (auto recorded = config::UpdateCurrentMd5Value(statusConfig, statusPath_, published.md5);
        !recorded) {
      return Fail(
          WrapError(recorded.error(), "Error in updating config file {}", recorded.error()));
    }
  }

  platform::ReachedStep("downloaded");
  FolderSwap swap(*config, *log);
  // From the stop on, every way out starts the legacy services again.
  AtExit restart{[&] { RestartAfterInstall(txn, swap); }};
  stopKillServicesAndProcessess(*config, *log, txn);
  platform::ReachedStep("stopped");
  RemoveStrayProgramFile();
  if (auto renamed = swap.renameVOVARU(txn); !renamed) {
    return Fail(WrapError(renamed.error(), "Failed to rename VOVARU {}", renamed.error()));
  }
  platform::ReachedStep("renamed");
  if (auto unpacked = swap.unzipVOVARU(txn, *talvora, fileName); !unpacked) {
    log->Info(
        txn,
        "Again trying with powershell download parameters are url {}, filename {}  filepath {} ",
        url, fileName, setupFolder);
    (void)utils::removeFile(package);
    powershellDownload(*log, txn, url, fileName, setupFolder);
    std::optional<Error> failed;
    if (!utils::exists(package)) {
      log->Error(txn, "Again unable to download with powershell",
                 "Failed to download file {} with {} retries, {} ", fileName,
                 config->LegacySetupDnldRetryCount, unpacked.error());
      failed = unpacked.error();
    } else if (auto verified = VerifyPackage(*communication, txn, url, package, proxy); !verified) {
      log->Error(txn, "Again unable to download with powershell",
                 "Failed to download file {} with {} retries, {} ", fileName,
                 config->LegacySetupDnldRetryCount, verified.error());
      failed = unpacked.error();
    } else if (auto again = swap.unzipVOVARU(txn, *talvora, fileName); !again) {
      failed = again.error();
    }
    if (failed) {
      log->Error(txn, kReverting, "Unable to unzip the VOVARU zip file, the error is , {} ",
                 *failed);
      swap.Revert();
      return Fail(WrapError(*failed, "Failed to unzip VOVARU/copy ini file {}", *failed));
    }
  }
  platform::ReachedStep("unpacked");
  const std::string folder = utils::VOVARUDirLocation();
  if (auto updated = updateUninstallXML(*log, txn, folder); !updated) {
    log->Error(txn, kReverting, "Failed to update uninstall xml {}", updated.error());
    swap.Revert();
    return Fail(WrapError(updated.error(), "Failed to update uninstall xml {}", updated.error()));
  }
  platform::ReachedStep("uninstall-data");
  const std::string backup = utils::VOVARUBackupDirLocation();
  if (!IsFolder(backup)) {
    log->Info(txn, "VOVARUBKP does not exists, path is {}, the error is {} ", backup,
              "the folder does not exist");
  } else if (auto moved = swap.moveVOVARUBKPFilesFolders(txn); !moved) {
    platform::Sleep(kCarryOverPause);
    if (auto again = swap.moveVOVARUBKPFilesFolders(txn); !again) {
      log->Error(txn, kReverting, "Unable to move files, the error is , {} ", again.error());
      swap.Revert();
      return Fail(WrapError(again.error(), "Failed to move files {}", again.error()));
    }
  }
  swap.Finish();
  platform::ReachedStep("carried-over");
  if (auto registered = registerandInvokeExes(txn, *setupType); !registered) {
    return Fail(WrapError(registered.error(), "Failed to Register Services/Invoke Exe {}",
                          registered.error()));
  }
  platform::ReachedStep("registered");
  return {};
}

void brevikManager::RestartAfterInstall(std::string_view txn, FolderSwap& swap) {
  std::vector<std::string> services = config->LegacyServices;
  const auto& extra =
      statusConfig->SetupType == model::kDesktopEdition  ? config->LegacyDesktopServices
      : statusConfig->SetupType == model::kServerEdition ? config->LegacyServerServices
                                                         : std::vector<std::string>{};
  services.insert(services.end(), extra.begin(), extra.end());
  auto started = startServices(*log, txn, services);
  if (started) return;
  log->Error(txn, "Unable to start services in defer mode",
             "Unable to start legacy services and the error is , {} ", started.error());
  swap.Revert();
  if (auto again = startServices(*log, txn, services); !again) {
    log->Error(txn, "Unable to start services in defer mode, after renaming",
               "Unable to start legacy services and the error is , {} ", again.error());
  }
}

Result<> brevikManager::InstallBrevikFromSource(std::string_view txn) {
  if (auto asserted = AssertLegacyConfigFile(); !asserted) return asserted;
  auto talvora = utils::TalvoraInstallationDir();
  if (!talvora) {
    return Fail(WrapError(talvora.error(), "No Talvora installation detected, exiting"));
  }
  const std::string desktop = winpath::Join({*talvora, config->DownloadedYUPA});
  const std::string server = winpath::Join({*talvora, config->DownloadedWIRA});
  std::string installer;
  if (!config->DownloadedWIRA.empty() && IsRegularFile(server)) {
    installer = server;
  } else if (!config->DownloadedYUPA.empty() && IsRegularFile(desktop)) {
    installer = desktop;
  } else {
    return Fail(MakeError("Could not found the Brevik installer at location {} ", *talvora));
  }
  auto ran = platform::RunProgram({installer, "/S"}, true);
  if (!ran || ran->exit_code != 0) {
    const Error cause = ran ? platform::ExitStatusError(ran->exit_code) : ran.error();
    return Fail(WrapError(cause, "Failed to Install Brevik with err: {}", cause));
  }
  log->Debug(txn, "{}", ran->output);
  DeleteSetupFolder();
  return {};
}

}  // namespace fendrel::brevikmanager

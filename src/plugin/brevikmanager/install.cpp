// Bringing the legacy agent to a package in hand (package_fetch.cpp): the
// stop, the steps of the folder swap (swap_steps.hpp), the registration, and
// on every way out after the stop the restart; and the recovery of an update
// an earlier run left under way.

#include <filesystem>
#include <utility>

#include "base/winpath/winpath.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/sleep.hpp"
#include "platform/step_hook.hpp"
#include "plugin/brevikmanager/folder_swap.hpp"
#include "plugin/brevikmanager/kept_package.hpp"
#include "plugin/brevikmanager/manager.hpp"
#include "plugin/brevikmanager/manager_internal.hpp"
#include "plugin/brevikmanager/manager_texts.hpp"
#include "plugin/brevikmanager/package_check.hpp"
#include "plugin/brevikmanager/package_download.hpp"
#include "plugin/brevikmanager/services_control.hpp"
#include "plugin/brevikmanager/swap_steps.hpp"
#include "plugin/brevikmanager/uninstall_data.hpp"
#include "plugin/config/config.hpp"
#include "plugin/model/update_steps.hpp"
#include "plugin/utils/file_copy.hpp"
#include "plugin/utils/legacy_settings.hpp"
#include "plugin/utils/locations.hpp"

namespace fendrel::brevikmanager {
namespace {

constexpr auto kCarryOverPause = std::chrono::seconds(10);

bool IsRegularFile(const std::string& path) {
  auto host = platform::HostPath(path);
  std::error_code ignored;
  return host && std::filesystem::is_regular_file(platform::SymlinkStatus(*host, ignored));
}

bool IsFolder(const std::string& path) {
  auto host = platform::HostPath(path);
  std::error_code ignored;
  return host && std::filesystem::is_directory(platform::Status(*host, ignored));
}

// The error of a folder that cannot be asked for, as the file system gives it.
std::string FolderError(const std::string& path) {
  auto host = platform::HostPath(path);
  if (!host) return host.error().Text();
  std::error_code ec;
  (void)platform::Status(*host, ec);
  return ec ? ec.message() : std::string("not a folder");
}

}  // namespace

void RemoveStrayProgramFile() {
  const std::string folder = utils::VOVARUDirLocation();
  const std::string stray = folder.substr(0, 1) + ":\\Program";
  if (IsRegularFile(stray)) (void)utils::removeFile(stray);
}

// Needs: the edition's package, fetched now unless this request already has
// it in hand. Gives: the agent on that package, registered and running.
Result<> brevikManager::InstallBrevik(std::string_view txn, std::string_view, std::string_view,
                                      const model::ProxySetting* proxy) {
  auto talvora = utils::TalvoraInstallationDir();
  if (!talvora) return Fail(WrapError(talvora.error(), texts::kNoTalvora, talvora.error()));
  auto setupType = getSetupType(txn);
  if (!setupType) return Fail(WrapError(setupType.error(), texts::kNoEdition, setupType.error()));
  // A package fetched for this edition earlier in the request (before the
  // agent was removed) is the one installed: nothing is asked of the server
  // again once the agent is gone.
  if (!inHand_ || inHand_->edition != *setupType) {
    if (auto fetched = FetchPackage(txn, *setupType, proxy, Recording::kNow); !fetched) {
      return fetched;
    }
  }
  const FetchedPackage package = *std::exchange(inHand_, std::nullopt);
  if (auto recorded = RecordDownloaded(txn, package); !recorded) return recorded;
  platform::ReachedStep(model::step::kDownloaded);
  return SwapToPackage(txn, package, proxy);
}

// Needs: a package in hand. Gives: the agent stopped, its folder swapped for
// the package's, registered, and its services running again on every way out.
// Undo: each step's row says what its failure undoes; the restart reverts the
// swap when the new agent's services will not start.
Result<> brevikManager::SwapToPackage(std::string_view txn, const FetchedPackage& package,
                                      const model::ProxySetting* proxy) {
  FolderSwap swap(*config, *log);
  if (auto begun = swap.Begin(txn); !begun) {
    return Fail(WrapError(begun.error(), texts::kRenameFailed, begun.error()));
  }
  const PackageCheck check(*communication, *log, *config, txn, package.source.url, proxy);
  const SwapStep steps[] = {
      {.name = model::step::kRenamed,
       .run = [&] { return swap.renameVOVARU(txn); },
       .failureText = texts::kRenameFailed,
       .undoLog = texts::kRenameUndoLog},
      {.name = model::step::kUnpacked,
       .run = [&] { return Unpack(txn, package, check, swap); },
       .failureText = texts::kUnpackStepFailed,
       .undoLog = texts::kUnpackUndoLog},
      {.name = model::step::kUninstallData,
       .run = [&] { return updateUninstallXML(*log, txn, utils::VOVARUDirLocation()); },
       .failureText = texts::kUninstallDataFailed,
       .undoLog = texts::kUninstallDataFailed},
      {.name = model::step::kCarriedOver,
       .run = [&] { return CarryOver(txn, swap, package.edition); },
       .failureText = texts::kCarryOverFailed,
       .undoLog = texts::kCarryOverUndoLog},
      {.name = model::step::kFinished,
       .run = [&] { return swap.Finish(); },
       .failureText = texts::kFinishFailed,
       .undoLog = texts::kFinishUndoLog},
      {.name = model::step::kRegistered,
       .run = [&] { return registerandInvokeExes(txn, package.edition); },
       .failureText = texts::kRegisterFailed},
  };
  // From the stop on, every way out starts the legacy services again.
  Result<> outcome = Guarded([&] { return StopForSwap(txn, swap); });
  if (outcome) outcome = RunSwapSteps(*log, txn, steps, swap);
  (void)Guarded([&] {
    RestartAfterInstall(txn, swap);
    return Result<>{};
  });
  swap.Close(txn);
  if (outcome) KeepInstalledPackage(txn, package);
  // The checked copy has served: unpacked, or refused with the update.
  if (auto copy = CheckedPackagePath()) (void)utils::removeFile(*copy);
  return outcome;
}

void brevikManager::KeepInstalledPackage(std::string_view txn, const FetchedPackage& package) {
  if (!config->DeltaDownloads) return;
  auto copy = CheckedPackagePath();
  auto kept = copy ? KeepPackage(*copy, package.md5) : Result<>(Fail(copy.error()));
  if (!kept) log->Error(txn, "KeepPackage", "The installed package is not kept: {}", kept.error());
}

Result<> brevikManager::StopForSwap(std::string_view txn, FolderSwap& swap) {
  stopKillServicesAndProcessess(*config, *log, txn);
  swap.Reached(model::step::kStopped);
  platform::ReachedStep(model::step::kStopped);
  RemoveStrayProgramFile();
  return {};
}

// Unpacks the package; when that fails, fetches it once more with PowerShell
// and unpacks that.
Result<> brevikManager::Unpack(std::string_view txn, const FetchedPackage& package,
                               const PackageCheck& check, FolderSwap& swap) {
  if (auto same = StillTheCheckedBytes(package); !same) return same;
  // Never more than the check before the stop allowed, whatever is fetched again.
  auto unpacked =
      swap.unzipVOVARU(txn, package.talvora, package.source.fileName, package.unpackedBytes);
  if (unpacked || !FetchAgain(txn, package.source, check, unpacked.error())) return unpacked;
  return swap.unzipVOVARU(txn, package.talvora, package.source.fileName, package.unpackedBytes);
}

// The checked copy is this process's own (CheckedPackagePath); that it still
// holds the bytes that passed the checks is proven, not assumed, before a
// byte of it is unpacked.
Result<> brevikManager::StillTheCheckedBytes(const FetchedPackage& package) {
  auto copy = CheckedPackagePath();
  if (!copy) return Fail(copy.error());
  auto now = FileSha256(*copy);
  if (!now) return Fail(WrapError(now.error(), texts::kPackageUnreadable, now.error()));
  if (*now != package.checkedSha256) {
    return Fail(MakeError("the checked package {} changed after its checks passed", *copy));
  }
  return {};
}

// Carries the named files over from this update's backup, a second time after
// a pause when the first attempt fails; then the settings name the package's
// edition.
Result<> brevikManager::CarryOver(std::string_view txn, FolderSwap& swap,
                                  std::string_view edition) {
  const std::string backup = utils::VOVARUBackupDirLocation();
  if (!swap.MadeBackup()) {
    const std::string why = IsFolder(backup)
                                ? std::string("it is an earlier update's backup, not this one's")
                                : FolderError(backup);
    log->Info(txn, "VOVARUBKP does not exists, path is {}, the error is {} ", backup, why);
  } else if (!swap.moveVOVARUBKPFilesFolders(txn)) {
    platform::Sleep(kCarryOverPause);
    if (auto again = swap.moveVOVARUBKPFilesFolders(txn); !again) return again;
  }
  return AlignEdition(txn, edition);
}

// The settings carried over from an agent of the other edition (a switch, or
// an agent an earlier run left half switched) still name it: the installed
// agent is of one edition only once they name the package's. A write that
// fails fails the step, which undoes the update.
Result<> brevikManager::AlignEdition(std::string_view txn, std::string_view edition) {
  if (!model::IsEditionCode(edition)) return {};
  const std::string installed = utils::VOVARUDirLocation() + "\\" + kSettingsFileName;
  const std::string setup = EditionSettingsFile(*log, txn, "TalvoraInstallationDir");
  for (const std::string& file : {installed, setup}) {
    // The set-up copy is made by the install route; another route may lack it.
    if (file == setup && !utils::exists(setup)) continue;
    auto aligned = utils::AlignMobileINIAgentType(file, edition);
    if (!aligned) {
      return Fail(WrapError(aligned.error(), "the settings file {} cannot name the edition {}: {}",
                            file, edition, aligned.error()));
    }
    if (*aligned) log->Info(txn, "AgentType of {} set to {}, the installed edition", file, edition);
  }
  return {};
}

std::vector<std::string> brevikManager::AgentServices() const {
  std::vector<std::string> services = config->LegacyServices;
  const auto& extra =
      statusConfig->SetupType == model::kDesktopEdition  ? config->LegacyDesktopServices
      : statusConfig->SetupType == model::kServerEdition ? config->LegacyServerServices
                                                         : std::vector<std::string>{};
  services.insert(services.end(), extra.begin(), extra.end());
  return services;
}

void brevikManager::RestartAfterInstall(std::string_view txn, FolderSwap& swap) {
  const std::vector<std::string> services = AgentServices();
  auto started = startServices(*log, txn, services);
  if (started) return;
  log->Error(txn, "Unable to start services in defer mode",
             "Unable to start legacy services and the error is , {} ", started.error());
  if (auto reverted = swap.Revert(txn); !reverted) {
    log->Error(txn, texts::kReverting, "The folders could not be reverted: {}", reverted.error());
  }
  if (auto again = startServices(*log, txn, services); !again) {
    log->Error(txn, "Unable to start services in defer mode, after renaming",
               "Unable to start legacy services and the error is , {} ", again.error());
  }
}

Result<> brevikManager::RecoverInterruptedUpdate(std::string_view txn) {
  auto recovered = Guarded([&]() -> Result<> {
    bool quieted = false;
    bool resumed = false;
    // The change undone: the REGID a regeneration cut short cleared comes
    // back, and the agent the change stopped runs again.
    const auto resume = [&](const SwapJournal& journal) -> Result<> {
      resumed = true;
      auto restored = PutBackRegID(*log, txn, journal.oldRegID);
      if (auto started = startServices(*log, txn, AgentServices()); !started) {
        log->Error(txn, "Unable to start services in defer mode",
                   "Unable to start legacy services and the error is , {} ", started.error());
      }
      return restored;
    };
    auto found = RecoverInterruptedSwap(
        *log, txn,
        [&] {
          stopKillServicesAndProcessess(*config, *log, txn);
          quieted = true;
        },
        resume);
    if (!found) {
      // What could not be undone is kept; the agent that was stopped for it
      // runs again as it was.
      if (quieted && !resumed) (void)startServices(*log, txn, AgentServices());
      if (resumed) {
        log->Info(txn,
                  "The interrupted change was undone and the legacy services started "
                  "again; its journal {} is left for the next request",
                  SwapJournalPath());
      }
      return Fail(found.error());
    }
    return {};
  });
  return recovered;
}

Result<> brevikManager::InstallBrevikFromSource(std::string_view txn) {
  if (auto asserted = AssertLegacyConfigFile(); !asserted) return asserted;
  auto talvora = utils::TalvoraInstallationDir();
  if (!talvora) {
    return Fail(WrapError(talvora.error(), texts::kNoTalvoraExiting));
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
  auto ran = RunBounded({installer, "/S"}, true);
  if (!ran || ran->exit_code != 0) {
    const Error cause = ran ? platform::ExitStatusError(ran->exit_code) : ran.error();
    return Fail(WrapError(cause, "Failed to Install Brevik with err: {}", cause));
  }
  log->Debug(txn, "{}", ran->output);
  DeleteSetupFolder();
  return {};
}

}  // namespace fendrel::brevikmanager

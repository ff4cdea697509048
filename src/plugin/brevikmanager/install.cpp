// Bringing the legacy agent to the published package: the download when the
// package changed or is missing, the stop, the folder swap, the uninstall data,
// the registration, and on every way out after the stop the restart.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "base/winpath/winpath.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/sleep.hpp"
#include "platform/step_hook.hpp"
#include "plugin/brevikmanager/folder_swap.hpp"
#include "plugin/brevikmanager/manager.hpp"
#include "plugin/brevikmanager/manager_internal.hpp"
#include "plugin/brevikmanager/package_check.hpp"
#include "plugin/brevikmanager/package_download.hpp"
#include "plugin/brevikmanager/services_control.hpp"
#include "plugin/brevikmanager/uninstall_data.hpp"
#include "plugin/config/config.hpp"
#include "plugin/utils/file_copy.hpp"
#include "plugin/utils/locations.hpp"
#include "plugin/utils/package_inspect.hpp"

namespace fendrel::brevikmanager {
namespace {

constexpr char kPackageName[] = "VOVARU.zip";
constexpr char kReverting[] = "Reverting legacy agent to old version";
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

// A package refused by what it holds, not by the room it needs.
class NotUnpackable final : public Error::Value {
 public:
  NotUnpackable(Error error, Error cause) : error_(std::move(error)), cause_(std::move(cause)) {}
  std::string Text() const override { return error_.Text(); }
  const Error* Unwrap() const override { return &cause_; }

 private:
  Error error_;
  Error cause_;
};

// The space free to this process on the volume of a folder (or of its
// nearest folder that exists).
Result<std::uint64_t> FreeSpace(const std::string& folder) {
  auto host = platform::HostPath(folder);
  if (!host) return Fail(host.error());
  std::filesystem::path existing = *host;
  std::error_code ec;
  while (!platform::Exists(existing, ec) && existing.has_parent_path() &&
         existing.parent_path() != existing) {
    existing = existing.parent_path();
  }
  const auto space = platform::Space(existing, ec);
  if (ec) return Fail(MakeError("the free space of {} cannot be read: {}", folder, ec.message()));
  return static_cast<std::uint64_t>(space.available);
}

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
  // A package fetched for this edition earlier in the request (before the
  // agent was removed) is the one installed: nothing is asked of the server
  // again once the agent is gone.
  if (!inHand_ || inHand_->edition != *setupType) {
    if (auto fetched = FetchPackage(txn, *setupType, proxy); !fetched) return fetched;
  }
  const FetchedPackage package = *std::exchange(inHand_, std::nullopt);
  const PackageCheck check(*communication, *log, *config, txn, package.url, proxy);
  platform::ReachedStep("downloaded");
  return SwapToPackage(txn, package.talvora, package.url, package.fileName, package.edition, check);
}

Result<> brevikManager::FetchPackage(std::string_view txn, std::string_view edition,
                                     const model::ProxySetting* proxy) {
  inHand_.reset();
  auto talvora = utils::TalvoraInstallationDir();
  if (!talvora) {
    return Fail(
        WrapError(talvora.error(), "No Talvora installation detected. Error: {}", talvora.error()));
  }
  const std::string setupType(edition);
  const std::string url =
      setupType == model::kDesktopEdition ? config->BrevikSetupYUPAURL : config->BrevikSetupWIRAURL;
  auto published = PublishedMD5(txn, setupType, proxy);
  if (published.error) {
    return Fail(WrapError(*published.error, "GetZIPMD5. zipMD5: {} Error: {:+}", published.md5,
                          *published.error));
  }
  log->Debug(kPluginTxn, "zipMD5 : {} CurrentMd5Value : {}", published.md5,
             statusConfig->CurrentMD5Value);

  const std::string setupFolder = winpath::Join({*talvora, config->BrevikSetupDir});
  const std::string package = winpath::Join({setupFolder, kPackageName});
  const std::string fileName = PackageFileName(url);
  const PackageCheck check(*communication, *log, *config, txn, url, proxy);
  bool downloadNeeded = published.md5 != statusConfig->CurrentMD5Value || !utils::exists(package);
  if (!downloadNeeded) {
    // A package left by an earlier run is used only once it checks out.
    if (auto verified = check.Check(package); !verified) {
      log->Error(txn, "Unable to download", "The package in the set-up folder is not usable: {}",
                 verified.error());
      downloadNeeded = true;
    }
  }
  if (downloadNeeded) {
    if (auto flagged = config::UpdateIsInstalled(statusConfig, statusPath, false); !flagged) {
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
                 config->LegacySetupDnldRetryDelayInSeconds, proxy,
                 config->WebClientConfig ? config->WebClientConfig->StallTimeoutSecond : 0);
    const std::string target = setupFolder + "\\" + fileName;
    // What arrived is checked before use, as the copy that is unpacked:
    // against the digest, and against its publisher's signature.
    if (!downloaded.error) {
      if (auto verified = check.Check(target); !verified) {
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
      } else if (auto verified = check.Check(package); !verified) {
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
    if (auto recorded = config::UpdateCurrentMd5Value(statusConfig, statusPath, published.md5);
        !recorded) {
      return Fail(
          WrapError(recorded.error(), "Error in updating config file {}", recorded.error()));
    }
  }

  auto fits = CheckUnpacking(txn, fileName);
  if (!fits && fits.error().As<NotUnpackable>() != nullptr) {
    // As when unpacking fails: fetched once more with PowerShell, and that
    // checked and looked at in turn, all before the agent is stopped.
    if (FetchAgain(txn, url, fileName, setupFolder, check, fits.error())) {
      fits = CheckUnpacking(txn, fileName);
    }
  }
  if (!fits) return fits;
  inHand_ = FetchedPackage{setupType, *talvora, url, fileName};
  return {};
}

bool brevikManager::FetchAgain(std::string_view txn, const std::string& url,
                               const std::string& fileName, const std::string& setupFolder,
                               const PackageCheck& check, const Error& cause) {
  const std::string package = winpath::Join({setupFolder, kPackageName});
  log->Info(txn,
            "Again trying with powershell download parameters are url {}, filename {}  filepath "
            "{} ",
            url, fileName, setupFolder);
  (void)utils::removeFile(package);
  powershellDownload(*log, txn, url, fileName, setupFolder);
  auto verified = utils::exists(package) ? check.Check(package) : Result<>(Fail(cause));
  if (!verified) {
    log->Error(txn, "Again unable to download with powershell",
               "Failed to download file {} with {} retries, {} ", fileName,
               config->LegacySetupDnldRetryCount, verified.error());
  }
  return verified.has_value();
}

Result<> brevikManager::CheckUnpacking(std::string_view txn, const std::string& fileName) {
  auto copy = CheckedPackagePath();
  if (!copy) return Fail(copy.error());
  const std::string legacy = utils::VOVARUDirLocation();
  auto summary = utils::InspectPackage(txn, *copy, StagingFolderPath(), winpath::Base(legacy),
                                       utils::EntryCapOf(config->MaxPackageEntries));
  if (!summary) {
    // A cap of the settings, as the unpacked size's: fetching again would not
    // change the count.
    if (const auto* many = summary.error().As<utils::TooManyEntries>()) {
      if (many->declared()) {
        return Fail(
            MakeError("The package cannot be installed: it holds {} entries, more than "
                      "MaxPackageEntries ({})",
                      *many->declared(), config->MaxPackageEntries));
      }
      return Fail(
          MakeError("The package cannot be installed: it holds more entries than MaxPackageEntries "
                    "({})",
                    config->MaxPackageEntries));
    }
    // In the words of the unpacking it stands in for.
    const Error unzip = MakeError("Failed to unzip  {} file :{} ", fileName, summary.error());
    return Fail(Error(std::make_shared<NotUnpackable>(
        MakeError("Failed to unzip VOVARU/copy ini file {}", unzip), unzip)));
  }
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const std::uint64_t unpackedMiB = (summary->unpackedBytes + kMiB - 1) / kMiB;
  if (config->MaxUnpackedSizeMiB > 0 &&
      summary->unpackedBytes > static_cast<std::uint64_t>(config->MaxUnpackedSizeMiB) * kMiB) {
    return Fail(MakeError(
        "The package cannot be installed: it unpacks to {} MiB, more than MaxUnpackedSizeMiB ({} "
        "MiB)",
        unpackedMiB, config->MaxUnpackedSizeMiB));
  }
  auto free = FreeSpace(utils::LegacyParentFolder());
  if (!free) {
    return Fail(WrapError(free.error(), "The package cannot be installed: {}", free.error()));
  }
  const std::uint64_t margin =
      static_cast<std::uint64_t>(std::max<std::int64_t>(config->UnpackSpaceMarginMiB, 0)) * kMiB;
  if (summary->unpackedBytes + margin > *free) {
    return Fail(MakeError(
        "The package cannot be installed: it unpacks to {} MiB and {} keeps {} MiB free, of "
        "which UnpackSpaceMarginMiB ({} MiB) must stay free",
        unpackedMiB, utils::LegacyParentFolder(), *free / kMiB, margin / kMiB));
  }
  log->Info(txn, "The package unpacks {} entries to {} MiB; {} MiB are free", summary->entries,
            unpackedMiB, *free / kMiB);
  return {};
}

Result<> brevikManager::SwapToPackage(std::string_view txn, const std::string& talvora,
                                      const std::string& url, const std::string& fileName,
                                      const std::string& setupType, const PackageCheck& check) {
  const std::string setupFolder = winpath::Join({talvora, config->BrevikSetupDir});
  FolderSwap swap(*config, *log);
  if (auto begun = swap.Begin(txn); !begun) {
    return Fail(WrapError(begun.error(), "Failed to rename VOVARU {}", begun.error()));
  }

  // Unpacks the package; when that fails, fetches it once more with
  // PowerShell and unpacks that.
  const auto unpack = [&]() -> Result<> {
    auto unpacked = swap.unzipVOVARU(txn, talvora, fileName);
    if (unpacked || !FetchAgain(txn, url, fileName, setupFolder, check, unpacked.error())) {
      return unpacked;
    }
    return swap.unzipVOVARU(txn, talvora, fileName);
  };
  // Carries the named files over from this update's backup, a second time
  // after a pause when the first attempt fails.
  const auto carryOver = [&]() -> Result<> {
    const std::string backup = utils::VOVARUBackupDirLocation();
    if (!swap.MadeBackup()) {
      const std::string why = IsFolder(backup)
                                  ? std::string("it is an earlier update's backup, not this one's")
                                  : FolderError(backup);
      log->Info(txn, "VOVARUBKP does not exists, path is {}, the error is {} ", backup, why);
      return {};
    }
    if (swap.moveVOVARUBKPFilesFolders(txn)) return {};
    platform::Sleep(kCarryOverPause);
    return swap.moveVOVARUBKPFilesFolders(txn);
  };

  // The steps after the stop, in order. A failing step's error is returned
  // wrapped in its text; the folders are reverted first when it says so.
  const SwapStep steps[] = {
      {"renamed", [&] { return swap.renameVOVARU(txn); }, "Failed to rename VOVARU {}",
       "Unable to rename the VOVARU folder, the error is , {} ", true},
      {"unpacked", unpack, "Failed to unzip VOVARU/copy ini file {}",
       "Unable to unzip the VOVARU zip file, the error is , {} ", true},
      {"uninstall-data", [&] { return updateUninstallXML(*log, txn, utils::VOVARUDirLocation()); },
       "Failed to update uninstall xml {}", "Failed to update uninstall xml {}", true},
      {nullptr, carryOver, "Failed to move files {}", "Unable to move files, the error is , {} ",
       true},
      {"carried-over", [&] { return swap.Finish(); }, "Failed to finish the update {}",
       "Unable to finish the update, the error is , {} ", true},
      {"registered", [&] { return registerandInvokeExes(txn, setupType); },
       "Failed to Register Services/Invoke Exe {}", nullptr, false},
  };

  // From the stop on, every way out starts the legacy services again.
  Result<> outcome = Guarded([&] {
    stopKillServicesAndProcessess(*config, *log, txn);
    swap.Reached("stopped");
    platform::ReachedStep("stopped");
    RemoveStrayProgramFile();
    return Result<>{};
  });
  if (outcome) outcome = RunSteps(txn, steps, swap);
  (void)Guarded([&] {
    RestartAfterInstall(txn, swap);
    return Result<>{};
  });
  swap.Close(txn);
  // The checked copy has served: unpacked, or refused with the update.
  if (auto copy = CheckedPackagePath()) (void)utils::removeFile(*copy);
  return outcome;
}

Result<> brevikManager::RunSteps(std::string_view txn, std::span<const SwapStep> steps,
                                 FolderSwap& swap) {
  for (const SwapStep& step : steps) {
    auto done = Guarded([&] {
      auto ran = step.run();
      if (ran && step.reached != nullptr) {
        swap.Reached(step.reached);
        platform::ReachedStep(step.reached);
      }
      return ran;
    });
    if (!done) {
      if (step.revert && swap.InEffect()) {
        log->Error(txn, kReverting, "{}", fmt::format(fmt::runtime(step.revertLog), done.error()));
        if (auto reverted = swap.Revert(txn); !reverted) {
          log->Error(txn, kReverting, "The folders could not be reverted: {}", reverted.error());
        }
      }
      return Fail(WrapError(done.error(), fmt::runtime(step.failure), done.error()));
    }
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
    log->Error(txn, kReverting, "The folders could not be reverted: {}", reverted.error());
  }
  if (auto again = startServices(*log, txn, services); !again) {
    log->Error(txn, "Unable to start services in defer mode, after renaming",
               "Unable to start legacy services and the error is , {} ", again.error());
  }
}

Result<> brevikManager::RecoverInterruptedUpdate(std::string_view txn) {
  auto recovered = Guarded([&]() -> Result<> {
    bool quieted = false;
    auto found = RecoverInterruptedSwap(*log, txn, [&] {
      stopKillServicesAndProcessess(*config, *log, txn);
      quieted = true;
    });
    if (!found) {
      // What could not be undone is kept; the agent that was stopped for it
      // runs again as it was.
      if (quieted) (void)startServices(*log, txn, AgentServices());
      return Fail(found.error());
    }
    if (!*found) return {};
    // The agent the update stopped runs again.
    if (auto started = startServices(*log, txn, AgentServices()); !started) {
      log->Error(txn, "Unable to start services in defer mode",
                 "Unable to start legacy services and the error is , {} ", started.error());
    }
    return {};
  });
  return recovered;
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

// Getting the package of an edition in hand before the agent is stopped: the
// published digest, the download when the package changed or is missing (or
// the one left in the set-up folder does not check out), PowerShell as the
// last resort, and the check that it can be unpacked here.

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "base/winpath/winpath.hpp"
#include "platform/file_system.hpp"
#include "platform/paths.hpp"
#include "plugin/brevikmanager/delta_download.hpp"
#include "plugin/brevikmanager/kept_package.hpp"
#include "plugin/brevikmanager/manager.hpp"
#include "plugin/brevikmanager/manager_internal.hpp"
#include "plugin/brevikmanager/manager_texts.hpp"
#include "plugin/brevikmanager/package_check.hpp"
#include "plugin/brevikmanager/package_download.hpp"
#include "plugin/brevikmanager/swap_journal.hpp"
#include "plugin/config/config.hpp"
#include "plugin/utils/file_copy.hpp"
#include "plugin/utils/locations.hpp"
#include "plugin/utils/package_inspect.hpp"

namespace fendrel::brevikmanager {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
// Logged once when an update is not built from the kept package, with why.
constexpr char kDeltaNotUsed[] =
    "The package is not built from the kept one, it is downloaded whole: {}";

// A package refused by what it holds, not by the room it needs: fetching it
// again may help.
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

// A count of entries over the cap of the settings: fetching again would not
// change it.
Error TooManyEntriesError(const utils::TooManyEntries& many, std::int64_t cap) {
  if (many.declared()) return MakeError(texts::kTooManyEntries, *many.declared(), cap);
  return MakeError(texts::kMoreEntriesThanCap, cap);
}

// How a PowerShell attempt is told in the log, and whether a package it
// brings that does not check out is removed.
struct PowerShellAttempt {
  const char* trying;       // logged first, with the URL, file name and folder
  const char* failedEvent;  // the event of its failure
  bool removeRefused;
};
constexpr PowerShellAttempt kFirstPowerShell{
    .trying = "Trying with powershell download parameters are url {}, filename {}  filepath {} ",
    .failedEvent = "Unable to download with powershell",
    .removeRefused = true};
constexpr PowerShellAttempt kPowerShellAgain{
    .trying =
        "Again trying with powershell download parameters are url {}, filename {}  filepath {} ",
    .failedEvent = "Again unable to download with powershell",
    .removeRefused = false};

// The package fetched with PowerShell in place of one refused for `cause`, and
// checked; the error when none came or it does not check out.
Result<> FetchWithPowerShell(logger::Log& log, std::string_view txn, const PackageSource& source,
                             const PackageCheck& check, const Error& cause, int retryCount,
                             int stallTimeoutSecond, const PowerShellAttempt& attempt) {
  log.Info(txn, fmt::runtime(attempt.trying), source.url, source.fileName, source.setupFolder);
  const std::string package = source.PackagePath();
  (void)utils::removeFile(package);
  powershellDownload(log, txn, source.url, source.fileName, source.setupFolder, stallTimeoutSecond);
  Result<> verified = Fail(cause);
  if (utils::exists(package)) {
    verified = check.Check(package);
    if (!verified && attempt.removeRefused) (void)utils::removeFile(package);
  }
  if (!verified) {
    log.Error(txn, attempt.failedEvent, "Failed to download file {} with {} retries, {} ",
              source.fileName, retryCount, verified.error());
  }
  return verified;
}

}  // namespace

// Needs: the edition. Gives: its package checked in the set-up folder, its
// digest recorded, and held in hand for InstallBrevik. Undo: none needed
// (the agent is untouched).
Result<> brevikManager::FetchPackage(std::string_view txn, std::string_view edition,
                                     const model::ProxySetting* proxy) {
  return FetchPackage(txn, edition, proxy, Recording::kWhenInstalling);
}

Result<> brevikManager::FetchPackage(std::string_view txn, std::string_view edition,
                                     const model::ProxySetting* proxy, Recording recording) {
  inHand_.reset();
  auto talvora = utils::TalvoraInstallationDir();
  if (!talvora) return Fail(WrapError(talvora.error(), texts::kNoTalvora, talvora.error()));
  const std::string setupType(edition);
  auto published = PublishedMD5(txn, setupType, proxy);
  if (published.error) {
    return Fail(
        WrapError(*published.error, texts::kPublishedMD5Failed, published.md5, *published.error));
  }
  log->Debug(kPluginTxn, "zipMD5 : {} CurrentMd5Value : {}", published.md5,
             statusConfig->CurrentMD5Value);

  const std::string url =
      setupType == model::kDesktopEdition ? config->BrevikSetupYUPAURL : config->BrevikSetupWIRAURL;
  const PackageSource source{.url = url,
                             .fileName = PackageFileName(url),
                             .setupFolder = winpath::Join({*talvora, config->BrevikSetupDir})};
  const PackageCheck check(*communication, *log, *config, txn, url, proxy);
  const bool download = DownloadNeeded(txn, published.md5, source, check);
  const bool now = recording == Recording::kNow;
  if (download) {
    if (now) RecordNotInstalled(txn);
    if (auto downloaded = DownloadPackage(txn, source, check, proxy); !downloaded) {
      return downloaded;
    }
    if (now) {
      if (auto recorded = RecordPackageMD5(txn, published.md5); !recorded) return recorded;
    }
  }
  auto fits = CheckUnpackingOrFetchAgain(txn, source, check);
  if (!fits) return Fail(fits.error());
  auto copy = CheckedPackagePath();
  auto checked = copy ? FileSha256(*copy) : Result<std::string>(Fail(copy.error()));
  if (!checked) return Fail(WrapError(checked.error(), texts::kPackageUnreadable, checked.error()));
  inHand_ = FetchedPackage{.edition = setupType,
                           .talvora = *talvora,
                           .source = source,
                           .md5 = published.md5,
                           .recordOnInstall = download && !now,
                           .checkedSha256 = *checked,
                           .unpackedBytes = *fits};
  return {};
}

// Needs: the published digest. Gives: whether the set-up folder lacks a
// usable package of that digest.
bool brevikManager::DownloadNeeded(std::string_view txn, const std::string& publishedMD5,
                                   const PackageSource& source, const PackageCheck& check) {
  const std::string package = source.PackagePath();
  if (publishedMD5 != statusConfig->CurrentMD5Value || !utils::exists(package)) return true;
  // A package left by an earlier run is used only once it checks out.
  auto verified = check.Check(package);
  if (verified) return false;
  log->Error(txn, "Unable to download", "The package in the set-up folder is not usable: {}",
             verified.error());
  return true;
}

// Needs: a package to fetch. Gives: it downloaded and checked (through
// PowerShell when the download fails). Undo: a package that does not check
// out is not kept.
Result<> brevikManager::DownloadPackage(std::string_view txn, const PackageSource& source,
                                        const PackageCheck& check,
                                        const model::ProxySetting* proxy) {
  const std::string package = source.PackagePath();
  if (utils::exists(package)) {
    log->Info(kPluginTxn,
              "Deleting existing VOVARU.zip from legacysetup folder before downloading new zip");
    if (auto removed = utils::removeFile(package); !removed) {
      return Fail(WrapError(removed.error(), texts::kOldPackageNotDeleted, removed.error()));
    }
  }
  if (BuildFromKept(txn, source, check, proxy)) return {};
  return DownloadWhole(txn, source, check, proxy);
}

// Needs: a package downloaded ahead of an uninstall (a switch, a move), for
// an install that now proceeds. Gives: the status saying the agent is not
// installed and the package's digest is the current one, so that a run cut
// short from here on installs it again; until now it said what is installed.
Result<> brevikManager::RecordDownloaded(std::string_view txn, const FetchedPackage& package) {
  if (!package.recordOnInstall) return {};
  RecordNotInstalled(txn);
  return RecordPackageMD5(txn, package.md5);
}

void brevikManager::RecordNotInstalled(std::string_view txn) {
  if (auto flagged = config::UpdateIsInstalled(statusConfig, statusPath, false); !flagged) {
    log->Error(txn, "FailedUpdateIsInstalled", "Failed to update IsInstalled flag {}",
               flagged.error());
  }
}

Result<> brevikManager::RecordPackageMD5(std::string_view txn, const std::string& md5) {
  if (auto recorded = config::UpdateCurrentMd5Value(statusConfig, statusPath, md5); !recorded) {
    return Fail(StatusNotUpdated(*log, txn, recorded.error()));
  }
  return {};
}

// Needs: DeltaDownloads on and a package kept by the last install. Gives:
// the new package built from the kept one and ranges of the published one,
// checked as a downloaded one is; false, logged once with the reason, when
// the whole package is to be downloaded instead.
bool brevikManager::BuildFromKept(std::string_view txn, const PackageSource& source,
                                  const PackageCheck& check, const model::ProxySetting* proxy) {
  if (!config->DeltaDownloads) return false;
  auto kept = LoadKeptPackage(*log, txn);
  if (!kept || !*kept) {
    if (!kept) log->Info(txn, kDeltaNotUsed, kept.error());
    return false;
  }
  const std::string target = source.DownloadedPath();
  auto built = AssembleFromKept(*log, *communication, txn, source.url, **kept, target, proxy,
                                {.stallTimeoutSecond = StallTimeoutSecond(), .checkDigest = false});
  // What was built is checked as a download is: the digest, the signature.
  const Result<> usable = built ? check.Check(target) : Result<>(Fail(built.error()));
  if (usable) return true;
  log->Info(txn, kDeltaNotUsed, usable.error());
  (void)cleanup(target);
  return false;
}

// Needs: a package to download. Gives: it downloaded and checked, or else
// fetched with PowerShell and checked. Undo: a package that does not check
// out is not kept.
Result<> brevikManager::DownloadWhole(std::string_view txn, const PackageSource& source,
                                      const PackageCheck& check, const model::ProxySetting* proxy) {
  auto downloaded = Download(
      *log, txn, source.url, source.fileName, source.setupFolder, config->LegacySetupDnldRetryCount,
      config->LegacySetupDnldRetryDelayInSeconds, proxy, StallTimeoutSecond());
  // What arrived is checked before use, as the copy that is unpacked: against
  // the digest, and against its publisher's signature.
  if (!downloaded.error) {
    if (auto verified = check.Check(source.DownloadedPath()); !verified) {
      downloaded.error = verified.error();
    }
  }
  if (!downloaded.error) return {};
  log->Error(txn, "Unable to download", "Failed to download file {} with {} retries, {} ",
             source.fileName, config->LegacySetupDnldRetryCount, *downloaded.error);
  if (auto fetched = FetchWithPowerShell(*log, txn, source, check, *downloaded.error,
                                         config->LegacySetupDnldRetryCount, StallTimeoutSecond(),
                                         kFirstPowerShell);
      !fetched) {
    return Fail(WrapError(fetched.error(), texts::kPowerShellFailed, source.fileName,
                          config->LegacySetupDnldRetryCount, fetched.error()));
  }
  return {};
}

int brevikManager::StallTimeoutSecond() const {
  return config->WebClientConfig ? config->WebClientConfig->StallTimeoutSecond : 0;
}

bool brevikManager::FetchAgain(std::string_view txn, const PackageSource& source,
                               const PackageCheck& check, const Error& cause) {
  return FetchWithPowerShell(*log, txn, source, check, cause, config->LegacySetupDnldRetryCount,
                             StallTimeoutSecond(), kPowerShellAgain)
      .has_value();
}

// Needs: the package checked in the set-up folder. Gives: whether it may be
// unpacked here; one refused for what it holds is fetched once more with
// PowerShell and looked at again, all before the agent is stopped.
Result<std::uint64_t> brevikManager::CheckUnpackingOrFetchAgain(std::string_view txn,
                                                                const PackageSource& source,
                                                                const PackageCheck& check) {
  auto fits = CheckUnpacking(txn, source.fileName);
  if (!fits && fits.error().As<NotUnpackable>() != nullptr &&
      FetchAgain(txn, source, check, fits.error())) {
    fits = CheckUnpacking(txn, source.fileName);
  }
  return fits;
}

Result<std::uint64_t> brevikManager::CheckUnpacking(std::string_view txn,
                                                    const std::string& fileName) {
  auto copy = CheckedPackagePath();
  if (!copy) return Fail(copy.error());
  const std::string legacy = utils::VOVARUDirLocation();
  auto summary = utils::InspectPackage(txn, *copy, StagingFolderPath(), winpath::Base(legacy),
                                       utils::EntryCapOf(config->MaxPackageEntries));
  if (!summary) {
    if (const auto* many = summary.error().As<utils::TooManyEntries>()) {
      return Fail(TooManyEntriesError(*many, config->MaxPackageEntries));
    }
    // In the words of the unpacking it stands in for.
    const Error unzip = MakeError(texts::kUnzipFailed, fileName, summary.error());
    return Fail(
        Error(std::make_shared<NotUnpackable>(MakeError(texts::kUnpackStepFailed, unzip), unzip)));
  }
  if (auto room = CheckRoom(txn, summary->unpackedBytes, summary->entries); !room) {
    return Fail(room.error());
  }
  return summary->unpackedBytes;
}

Result<> brevikManager::CheckRoom(std::string_view txn, std::uint64_t unpackedBytes,
                                  std::uint64_t entries) {
  const std::uint64_t unpackedMiB = (unpackedBytes + kMiB - 1) / kMiB;
  if (config->MaxUnpackedSizeMiB > 0 &&
      unpackedBytes > static_cast<std::uint64_t>(config->MaxUnpackedSizeMiB) * kMiB) {
    return Fail(MakeError(texts::kUnpacksTooLarge, unpackedMiB, config->MaxUnpackedSizeMiB));
  }
  auto free = FreeSpace(utils::LegacyParentFolder());
  if (!free) return Fail(WrapError(free.error(), texts::kCannotBeInstalled, free.error()));
  const std::uint64_t margin =
      static_cast<std::uint64_t>(std::max<std::int64_t>(config->UnpackSpaceMarginMiB, 0)) * kMiB;
  if (unpackedBytes + margin > *free) {
    return Fail(MakeError(texts::kNoRoom, unpackedMiB, utils::LegacyParentFolder(), *free / kMiB,
                          margin / kMiB));
  }
  log->Info(txn, "The package unpacks {} entries to {} MiB; {} MiB are free", entries, unpackedMiB,
            *free / kMiB);
  return {};
}

}  // namespace fendrel::brevikmanager

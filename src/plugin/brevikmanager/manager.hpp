#pragma once

// The one implementation of the legacy-agent manager. It works on the
// process-wide records by reference (a change one side makes is seen by the
// other at once) and owns its Communication. Its operations live in the files
// of their subject: prerequisites.cpp, registration.cpp, regeneration.cpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/logger/logger.hpp"
#include "platform/registry.hpp"
#include "plugin/brevikmanager/package_download.hpp"
#include "plugin/brevikmanager/request_lease.hpp"
#include "plugin/communication/communication.hpp"
#include "plugin/model/brevik_manager.hpp"
#include "plugin/model/state.hpp"

namespace fendrel::brevikmanager {

class FolderSwap;
class PackageCheck;

class brevikManager final : public model::BrevikManager {
 public:
  // `statusPath` is the status file start-up read: every status update goes
  // back to that same file.
  brevikManager(std::shared_ptr<logger::Log> log, model::PluginConfig* config,
                std::optional<model::MoveSiteConfig>* moveSiteConfig,
                model::StatusConfig* statusConfig,
                std::unique_ptr<communication::Communication> communication,
                std::string statusPath);

  Result<> AssertLegacyConfigFile() override;
  model::PrerequisiteCheck CheckPrerequisitesToInstallBrevik(std::string_view txn) override;
  model::InstallDecision CheckPrerequisitesToInstallBrevikForWindows(
      std::string_view txn, const model::ProxySetting* proxy) override;
  void DeleteSetupFolder() override;
  Result<std::string> GenerateRegIDWithWebPost(std::string_view txn, std::string_view registerID,
                                               const model::ProxySetting* proxy) override;
  model::PackageIdentity GetZIPMD5(std::string_view txn, const model::ProxySetting* proxy) override;
  Result<> InstallBrevik(std::string_view txn, std::string_view registrationToken,
                         std::string_view privateEndpoint,
                         const model::ProxySetting* proxy) override;
  Result<> InstallBrevikFromSource(std::string_view txn) override;
  Result<> FetchPackage(std::string_view txn, std::string_view edition,
                        const model::ProxySetting* proxy) override;
  Result<std::uint64_t> RegenerateRegID(std::string_view txn, std::string_view registerID,
                                        const model::ProxySetting* proxy) override;
  Result<> UninstallBrevik(std::string_view txn, const model::ProxySetting* proxy) override;
  Result<> UpdateSiteID(std::string_view txn, std::string_view privateEndpoint,
                        std::string_view siteID, const model::ProxySetting* proxy) override;

  // The machine's edition: the recorded SetupType when it is an edition code,
  // else decided from the edition settings file or the kind of system, and
  // recorded.
  Result<std::string> getSetupType(std::string_view txn);

  // Registers the components of a freshly unpacked legacy folder, starts its
  // services and programs, registers the agent, and records in the status file
  // whether a controller and the scheduler run. `edition` picks the registry
  // values (none for anything but an edition code).
  Result<> registerandInvokeExes(std::string_view txn, std::string_view edition);
  Result<> setRegistryKeys(std::string_view txn, std::string_view edition);
  void executeVCRedistributables(std::string_view txn, const std::vector<std::string>& list);
  void RegisterDLLS(std::string_view txn, const std::vector<std::string>& list);
  Result<> registerAllLegacyServices(std::string_view txn);
  Result<> registerLegacyServices(std::string_view txn, const std::vector<std::string>& list);
  Result<> runAllExecutables(std::string_view txn);
  Result<> runExecutables(std::string_view txn, const std::vector<std::string>& list);
  Result<> invokeQELHelpDesk(std::string_view txn);
  Result<> invokeWebrootExe(std::string_view txn);

  // Undoes an update that an earlier run left under way (swap_journal.hpp)
  // and starts the agent's services again; an error when it cannot.
  Result<> RecoverInterruptedUpdate(std::string_view txn) override;
  Result<> BeginRequest(std::string_view txn) override;
  void EndRequest() override;

 private:
  // A common list followed by the list of the machine's edition. The edition
  // is the recorded SetupType; when none is recorded yet (an agent installed by
  // hand), getSetupType decides it.
  std::vector<std::string> WithEditionList(std::string_view txn,
                                           const std::vector<std::string>& common,
                                           const std::vector<std::string>& desktop,
                                           const std::vector<std::string>& server);
  // LegacyServices and the list of the recorded edition.
  std::vector<std::string> AgentServices() const;
  // RegenerateRegID once the agent is stopped; `clearedRegID` gets the old
  // REGID once it is cleared.
  Result<std::uint64_t> RegenerateStopped(std::string_view txn, std::string_view registerID,
                                          std::string& clearedRegID);
  // A RegID as the agent wrote it in the registry, and its value.
  struct RegID {
    std::uint64_t value = 0;
    std::string text;
  };
  Result<RegID> NewRegIDFromHelpDesk(std::string_view txn, platform::RegistryKey& key);
  // UpdateSiteID inside its fault guard.
  Result<> MoveToSite(std::string_view txn, std::string_view privateEndpoint,
                      std::string_view siteID, const model::ProxySetting* proxy);
  // Nothing to do means an agent that runs whole: the services of its edition
  // that are installed and stopped (a killed run left them so) are started.
  void StartStoppedServices(std::string_view txn);
  // Why the agent found current is not of one edition (the running controller
  // and its settings file against the recorded SetupType); nothing when it
  // is, or when no edition code is recorded.
  std::optional<std::string> EditionDisagreement(std::string_view running) const;

  // The stages of fetching a package (package_fetch.cpp), in their order.
  bool DownloadNeeded(std::string_view txn, const std::string& publishedMD5,
                      const PackageSource& source, const PackageCheck& check);
  Result<> DownloadPackage(std::string_view txn, const PackageSource& source,
                           const PackageCheck& check, const model::ProxySetting* proxy);
  bool BuildFromKept(std::string_view txn, const PackageSource& source, const PackageCheck& check,
                     const model::ProxySetting* proxy);
  Result<> DownloadWhole(std::string_view txn, const PackageSource& source,
                         const PackageCheck& check, const model::ProxySetting* proxy);
  // The client's stall limit of the settings (not positive: its default).
  int StallTimeoutSecond() const;
  Result<std::uint64_t> CheckUnpackingOrFetchAgain(std::string_view txn,
                                                   const PackageSource& source,
                                                   const PackageCheck& check);
  // Whether the checked package may be unpacked, decided before the agent is
  // stopped: every entry (utils::InspectPackage), their number against
  // MaxPackageEntries, and CheckRoom; the bytes its entries declare, which
  // CheckRoom allowed. A refused entry fails as the unpacking would ("Failed
  // to unzip VOVARU/copy ini file ...").
  Result<std::uint64_t> CheckUnpacking(std::string_view txn, const std::string& fileName);
  // The size the package unpacks to against MaxUnpackedSizeMiB and against the
  // free space of the agent's volume less UnpackSpaceMarginMiB.
  Result<> CheckRoom(std::string_view txn, std::uint64_t unpackedBytes, std::uint64_t entries);
  // The package fetched once more with PowerShell (after `cause` refused the
  // first one) and checked; false, logged, when that does not give one.
  bool FetchAgain(std::string_view txn, const PackageSource& source, const PackageCheck& check,
                  const Error& cause);

  // A package fetched and checked, waiting in the set-up folder.
  struct FetchedPackage {
    std::string edition;
    std::string talvora;
    PackageSource source;
    std::string md5;  // the published one it was checked against
    // Downloaded ahead of an uninstall: its digest goes on record once its
    // install proceeds.
    bool recordOnInstall = false;
    // The SHA-256 of the checked copy's bytes when its checks passed: what is
    // unpacked must still be those bytes.
    std::string checkedSha256;
    // What its entries declare they unpack to, checked against the room:
    // the most its unpacking may write.
    std::uint64_t unpackedBytes = 0;
  };
  // When a downloaded package goes on record in the status file: at once (the
  // install follows), or once its install proceeds (fetched ahead of an
  // uninstall, which may fail and leave the agent as it is).
  enum class Recording { kNow, kWhenInstalling };
  Result<> FetchPackage(std::string_view txn, std::string_view edition,
                        const model::ProxySetting* proxy, Recording recording);
  Result<> RecordDownloaded(std::string_view txn, const FetchedPackage& package);
  void RecordNotInstalled(std::string_view txn);
  Result<> RecordPackageMD5(std::string_view txn, const std::string& md5);

  // The stages of installing a package in hand (install.cpp), in their order.
  Result<> SwapToPackage(std::string_view txn, const FetchedPackage& package,
                         const model::ProxySetting* proxy);
  Result<> StopForSwap(std::string_view txn, FolderSwap& swap);
  Result<> Unpack(std::string_view txn, const FetchedPackage& package, const PackageCheck& check,
                  FolderSwap& swap);
  Result<> StillTheCheckedBytes(const FetchedPackage& package);
  Result<> CarryOver(std::string_view txn, FolderSwap& swap, std::string_view edition);
  // The installed and the set-up settings files made to name `edition`, the
  // package's, whatever the carried-over file said.
  Result<> AlignEdition(std::string_view txn, std::string_view edition);
  // The services of the recorded edition started again after an install;
  // when none could be reached, the folder swap is reverted and they are
  // started once more.
  void RestartAfterInstall(std::string_view txn, FolderSwap& swap);
  // With DeltaDownloads on, the package just installed kept for the next
  // update to build on; a failure is only logged.
  void KeepInstalledPackage(std::string_view txn, const FetchedPackage& package);

  // The published MD5 of `edition`'s package.
  model::PackageIdentity PublishedMD5(std::string_view txn, const std::string& edition,
                                      const model::ProxySetting* proxy);

  std::shared_ptr<logger::Log> log;
  model::PluginConfig* config;
  std::optional<model::MoveSiteConfig>* moveSiteConfig;
  model::StatusConfig* statusConfig;
  std::unique_ptr<communication::Communication> communication;
  std::string statusPath;
  std::optional<FetchedPackage> inHand_;
  RequestLease lease_;  // from BeginRequest to EndRequest
};

// The uninstall entry values under SOFTWARE\VOVARU for an edition code and
// the legacy folder; none for anything else.
std::vector<std::pair<std::string, std::string>> getRegistryKeys(std::string_view edition,
                                                                 std::string_view folder);

// Deletes the stray file C:\Program (on the legacy folder's drive) that
// breaks unquoted paths under C:\Program Files, when it is a plain file.
void RemoveStrayProgramFile();

// The edition settings file, legacysetup\PexoMobile.ini of the Talvora folder
// (logged at debug level); a Talvora folder that cannot be found is logged
// with `talvoraCode` and leaves the folder part empty.
std::string EditionSettingsFile(logger::Log& log, std::string_view txn,
                                std::string_view talvoraCode);

// The move-site file: plugin\fendrel\fendrel_agent_plugin_move_site.json in
// the Talvora folder.
std::string MoveSiteFilePath(std::string_view talvoraDir);

// The manager over the process-wide records as they stand, a new
// Communication and the process logger; built once, with the handler.
std::shared_ptr<model::BrevikManager> GetManager();

}  // namespace fendrel::brevikmanager

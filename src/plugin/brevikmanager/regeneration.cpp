// A cloned machine's legacy agent registered anew: its stored ids wiped, the
// host's endpoint id written in their place, the help desk run so that the
// agent registers, and the new RegID read back from the registry.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <limits>

#include "platform/registry.hpp"
#include "platform/sleep.hpp"
#include "platform/step_hook.hpp"
#include "platform/system_error.hpp"
#include "plugin/brevikmanager/folder_swap.hpp"
#include "plugin/brevikmanager/manager.hpp"
#include "plugin/brevikmanager/manager_internal.hpp"
#include "plugin/brevikmanager/readiness.hpp"
#include "plugin/brevikmanager/services_control.hpp"
#include "plugin/brevikmanager/swap_journal.hpp"
#include "plugin/legacy/legacy_registry.hpp"
#include "plugin/model/update_steps.hpp"
#include "plugin/utils/legacy_settings.hpp"
#include "plugin/utils/locations.hpp"

namespace fendrel::brevikmanager {
namespace {

using std::chrono::seconds;

constexpr std::int64_t kFirstRetryPause = 2;  // seconds
// A pause that keeps multiplying stops growing here (a century), far before
// the arithmetic would overflow.
constexpr std::int64_t kLongestRetryPause = std::int64_t{100} * 365 * 24 * 3600;

// Runs `attempt` with the attempt numbers 0 to `lastAttempt`, until one
// succeeds. After a failure that is not the last, `retrying` is told the
// pause (seconds) and the attempt number, and the pause passes: 2 seconds
// first, each later one the previous times `factor`. Gives the number of the
// last attempt when every attempt failed; nothing when one succeeded or none
// was to be made.
std::optional<int> RetryWithGrowingPause(int lastAttempt, int factor,
                                         const std::function<Result<>()>& attempt,
                                         const std::function<void(std::int64_t, int)>& retrying) {
  std::int64_t pause = kFirstRetryPause;
  for (int number = 0; number <= lastAttempt; ++number) {
    if (attempt()) return std::nullopt;
    if (number == lastAttempt) return number;
    retrying(pause, number);
    platform::Sleep(seconds(pause));
    pause = std::clamp<std::int64_t>(
        pause * std::clamp<std::int64_t>(factor, -kLongestRetryPause, kLongestRetryPause),
        -kLongestRetryPause, kLongestRetryPause);
  }
  return std::nullopt;
}

// A RegID: an unsigned 64-bit decimal, not zero.
std::optional<std::uint64_t> ParseRegID(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) {
    return std::nullopt;
  }
  return value;
}

// Where the agent's settings name the machine, as a regeneration found them.
struct SettingsIdentity {
  std::string machineName;  // from PexoMobile.ini
  bool server = false;      // the server edition keeps the id in DeviceList.ini too
  std::string deviceList;
};

// Needs: the agent stopped. Gives: PexoMobile.ini registering as `registerID`,
// and on the server edition DeviceList.ini's RegID cleared.
Result<SettingsIdentity> ResetSettingsIdentity(logger::Log& log, std::string_view txn,
                                               std::string_view registerID) {
  log.Info(txn, "Updating PEXOMobileINI file");
  const std::string folder = utils::VOVARUDirLocation();
  auto machineName =
      utils::ResetMobileINIRegisterID(fmt::format("{}\\{}", folder, kMobileIni), registerID, txn);
  if (!machineName) {
    return Fail(WrapError(machineName.error(), "Failed to update ini: {}", machineName.error()));
  }
  SettingsIdentity found{.machineName = *machineName,
                         .deviceList = folder + "\\Configuration\\DeviceList.ini"};
  const std::string agentType = EditionSettingsAgentType(log, txn, "TalvoraInstallation");
  found.server = agentType == model::kServerEdition;
  if (agentType.empty()) {
    auto serverOS = legacy::IsServerOS();
    if (!serverOS) return Fail(serverOS.error());
    found.server = *serverOS;
  }
  if (found.server) {
    log.Info(txn, "Updating DeviceListINI file");
    if (auto cleared =
            utils::UpdateDeviceListINIRegID(found.deviceList, found.machineName, "", txn);
        !cleared) {
      return Fail(
          WrapError(cleared.error(), "Failed to update devicelist ini file: {}", cleared.error()));
    }
  }
  return found;
}

// Needs: the agent stopped, the regeneration's journal open. Gives: the
// agent's key with its REGID cleared (the old id, read back later, would pass
// for the new one) and `registerID` as its GUID, and the same under
// ManagedMachines where the machine has a key; `clearedRegID` the old REGID
// once it is cleared, kept in the journal before.
Result<platform::RegistryKey> ResetRegistryIdentity(logger::Log& log, std::string_view txn,
                                                    std::string_view registerID,
                                                    const std::string& machineName,
                                                    std::string& clearedRegID) {
  auto key = OpenOrCreateLegacyKey(log, txn);
  if (!key) return Fail(key.error());
  log.Info(txn, "Updating VOVARU Registry");
  // On record before it goes: a run cut short from here on has it put back.
  auto old = key->GetString("REGID");
  auto recorded = old ? RecordOldRegID(*old) : Result<>(Fail(old.error()));
  if (!recorded) {
    return Fail(
        WrapError(recorded.error(), "Failed to clear REGID in registry {}", recorded.error()));
  }
  if (auto cleared = key->SetString("REGID", ""); !cleared) {
    return Fail(
        WrapError(cleared.error(), "Failed to clear REGID in registry {}", cleared.error()));
  }
  clearedRegID = *old;
  (void)key->SetString("GUID", registerID);
  const std::string managedPath =
      fmt::format("{}\\ManagedMachines\\{}", utils::kVOVARUKey, machineName);
  auto managed = platform::RegistryKey::Open(platform::RegistryRoot::kLocalMachine, managedPath,
                                             platform::RegistryAccess::kReadWrite,
                                             platform::RegistryView::k32);
  if (!managed) {
    log.Info(txn, "Error in opening managedMachine key, Error: {}", managed.error());
    return key;
  }
  log.Info(txn, "VOVARU managed machine updated");
  (void)managed->SetString("REGID", "");
  (void)managed->SetString("GUID", registerID);
  return key;
}

}  // namespace

Result<> PutBackRegID(logger::Log& log, std::string_view txn, const std::string& regID) {
  if (regID.empty()) return {};
  auto key = platform::RegistryKey::Open(platform::RegistryRoot::kLocalMachine, utils::kVOVARUKey,
                                         platform::RegistryAccess::kReadWrite,
                                         platform::RegistryView::k32);
  // No key: the agent was uninstalled since, and has no REGID to keep.
  if (!key && platform::IsSystemError(key.error(), platform::kErrorFileNotFound)) return {};
  Result<> put = key ? Result<>() : Result<>(Fail(key.error()));
  if (put) {
    // A REGID written since (the help desk's, late) is the agent's now.
    if (auto current = key->GetString("REGID"); current && !current->empty()) return {};
    put = key->SetString("REGID", regID);
  }
  if (!put) {
    return Fail(
        WrapError(put.error(), "its REGID {} could not be put back: {}", regID, put.error()));
  }
  log.Info(txn, "The regeneration did not finish: the agent's REGID {} is put back", regID);
  return {};
}

Result<std::uint64_t> brevikManager::RegenerateRegID(std::string_view txn,
                                                     std::string_view registerID,
                                                     const model::ProxySetting*) {
  // The stop is on record until the agent runs again, and so is the REGID
  // once it is cleared: a run killed in between has its services started and
  // its REGID put back by the next request.
  FolderSwap journal(*config, *log);
  if (auto begun = journal.Begin(txn); !begun) return Fail(begun.error());
  std::uint64_t regID = 0;
  std::string clearedRegID;
  auto regenerated = Guarded([&]() -> Result<> {
    log->Info(txn, "Stopping Legacy Services and Killing Processes");
    stopKillServicesAndProcessess(*config, *log, txn);
    journal.Reached(model::step::kStopped);
    platform::ReachedStep(model::step::kStopped);
    auto id = RegenerateStopped(txn, registerID, clearedRegID);
    if (!id) return Fail(id.error());
    regID = *id;
    return {};
  });
  bool registered = true;
  if (!regenerated) {
    // A regeneration that cannot finish leaves the agent registered as it was:
    // an empty REGID would pass every later route for one with nothing to do.
    if (auto restored = PutBackRegID(*log, txn, clearedRegID); !restored) {
      log->Error(txn, "ErrRegIDNotPutBack", "The regeneration did not finish, and {}",
                 restored.error());
      registered = false;
    }
    // The agent must not stay down because no new id could be had.
    if (auto started = startServices(*log, txn, AgentServices()); !started) {
      log->Error(txn, "Unable to start services",
                 "Unable to start legacy services and the error is , {} ", started.error());
    }
  }
  // A REGID not put back stays on record, for the next request to put back.
  if (registered) journal.Close(txn);
  if (!regenerated) return Fail(regenerated.error());
  return regID;
}

// Needs: the agent stopped. Gives: its stored ids replaced by `registerID`,
// the help desk run until the agent registers, the new RegID read back and
// written where the agent keeps it, and the services registered again;
// `clearedRegID` the old REGID once it is cleared. Undo: the caller starts the
// services and puts the old REGID back on any failure.
Result<std::uint64_t> brevikManager::RegenerateStopped(std::string_view txn,
                                                       std::string_view registerID,
                                                       std::string& clearedRegID) {
  // The processes the kill passes ended, of every edition as there.
  std::vector<std::string> processes = config->LegacyProcesses;
  for (const auto* list : {&config->LegacyDesktopProcesses, &config->LegacyServerProcesses}) {
    processes.insert(processes.end(), list->begin(), list->end());
  }
  PauseUntil(*log, txn, "after the stop", seconds(config->StopProcessSleepInSeconds),
             [&] { return !AnyProcessRunning(processes); });

  auto settings = ResetSettingsIdentity(*log, txn, registerID);
  if (!settings) return Fail(settings.error());
  auto key = ResetRegistryIdentity(*log, txn, registerID, settings->machineName, clearedRegID);
  if (!key) return Fail(key.error());
  auto regID = NewRegIDFromHelpDesk(txn, *key);
  if (!regID) return Fail(regID.error());
  if (settings->server) {
    log->Info(txn, "Updating DeviceListINI file with new DCRegID");
    if (auto set = utils::UpdateDeviceListINIRegID(settings->deviceList, settings->machineName,
                                                   regID->text, txn);
        !set) {
      return Fail(WrapError(set.error(), "Failed to update devicelist ini file: {}", set.error()));
    }
  }

  log->Info(txn, "Registering and Starting Legacy Services");
  platform::ReachedStep(model::step::kRegistering);
  const auto servicesFailed = RetryWithGrowingPause(
      config->LegacyServicesRegisterRetryCount, config->LegacyServicesRegisterRetryDelayInSeconds,
      [&] { return registerAllLegacyServices(txn); },
      [&](std::int64_t pause, int attempt) {
        log->Error(txn, "ErrFailedtoRegisterLegacyService",
                   "Failed Registering legacy services. retrying after {} seconds retrycount {}",
                   pause, attempt);
      });
  if (servicesFailed) {
    return Fail(
        MakeError("Failed Registering legacy services : after {} retries", *servicesFailed));
  }
  return regID->value;
}

// Needs: the agent's old id cleared. Gives: the help desk run (with growing
// pauses between attempts) and the RegID the agent registered with.
Result<brevikManager::RegID> brevikManager::NewRegIDFromHelpDesk(std::string_view txn,
                                                                 platform::RegistryKey& key) {
  log->Info(txn, "Started Invoking QELHelpDesk to generate new RegID");
  const auto helpDeskFailed = RetryWithGrowingPause(
      config->QELHelpDeskRetryCount, config->QELHelpDeskRetryDelayInSeconds,
      [&] { return invokeQELHelpDesk(txn); },
      [&](std::int64_t pause, int attempt) {
        log->Error(txn, "ErrQELHelpDekFailed",
                   "Failed Qelhelp desk. retrying after {} seconds retrycount {}", pause, attempt);
      });
  if (helpDeskFailed) {
    return Fail(MakeError("Failed to invoke qel helpdesk : after {} retries", *helpDeskFailed));
  }
  log->Info(txn, "QELHelpDesk Successfully invoked to regenerate regid for clone machine");
  PauseUntil(*log, txn, "for the new RegID", seconds(config->QELHelpDeskSleepInSeconds),
             RegIdPresent);

  auto regIDText = key.GetString("REGID");
  if (!regIDText) {
    return Fail(WrapError(regIDText.error(), "Error while reading dcRegID from registry"));
  }
  const auto regID = ParseRegID(*regIDText);
  if (!regID) return Fail(MakeError("DcRegID Parsing error/ Not Valid DcRegID"));
  return RegID{.value = *regID, .text = *regIDText};
}

Result<std::string> brevikManager::GenerateRegIDWithWebPost(std::string_view, std::string_view,
                                                            const model::ProxySetting*) {
  return std::string();
}

}  // namespace fendrel::brevikmanager

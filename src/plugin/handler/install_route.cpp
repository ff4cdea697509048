#include "plugin/handler/install_route.hpp"

#include "plugin/brevikmanager/folder_swap.hpp"
#include "plugin/brevikmanager/manager.hpp"
#include "plugin/config/config.hpp"
#include "plugin/handler/move_route.hpp"
#include "plugin/handler/notification.hpp"
#include "plugin/handler/request_input.hpp"
#include "plugin/utils/legacy_settings.hpp"
#include "plugin/utils/locations.hpp"
#include "plugin/utils/registration_token.hpp"

namespace fendrel::handler {
namespace {

// What the notification says of the request's action, whatever its outcome.
struct Outcome {
  std::string action = kActionInstall;
  std::string currentMD5;
  std::string oldMD5;
  std::string successText;
};

protocol::HandleResult Answer(std::string_view txn, const Outcome& outcome, const char* status,
                              std::string description, std::optional<Error> error) {
  return RouteAnswer(txn, outcome.action, status, std::move(description), std::move(error),
                     {.CurrentMD5 = outcome.currentMD5, .OldMD5 = outcome.oldMD5});
}

protocol::HandleResult Failure(std::string_view txn, const Outcome& outcome, const Error& error) {
  return Answer(txn, outcome, kStatusFailure, error.Text(), error);
}

}  // namespace

protocol::HandleResult installBrevikHandler(const HandlerState& state, protocol::Request& request) {
  const std::string txn = request.Headers.GetKeyValue(protocol::kHeaderRequestID);
  const std::string endpoint = request.Headers.GetKeyValue(protocol::kHeaderPrivateEndpoint);
  brevikmanager::RemoveStrayProgramFile();
  const std::string token = request.Headers.GetKeyValue(protocol::kHeaderRegistrationToken);
  auto& log = *state.log;
  auto& status = *state.statusConfig;
  auto& manager = *state.mgr;
  log.Info(txn, "Brevik Installation process started");
  const std::string snapshot = status.CurrentMD5Value;
  struct Terminating {
    logger::Log& log;
    std::string_view txn;
    // A destructor that throws ends the process: a closing line that cannot be
    // logged is let go.
    ~Terminating() {
      try {
        log.Info(txn, "Terminating Utility");
      } catch (...) {  // NOLINT(bugprone-empty-catch): see above
      }
    }
  } terminating{log, txn};

  // A token that does not open only matters if the settings cannot be made.
  auto plaintext = utils::DecryptRegistrationToken(token, state.cfg->RegistrationTokenKey);
  const std::string registration = plaintext.value_or("");
  // As the failure below prints it: "<nil>" when the token opened.
  const std::string tokenError = plaintext ? "<nil>" : plaintext.error().Text();

  Outcome outcome{.currentMD5 = snapshot};
  auto proxy = ReadProxySetting(request);
  if (!proxy) return Failure(txn, outcome, proxy.error());
  auto talvora = utils::TalvoraInstallationDir();
  if (!talvora) {
    return Failure(
        txn, outcome,
        WrapError(talvora.error(), "No Talvora installation detected, exiting with err: {}",
                  talvora.error()));
  }

  brevikmanager::RenameManagerFolder(log, txn);
  brevikmanager::RefreshSetupSettings(*talvora, state.cfg->BrevikSetupDir);

  // A move an earlier request left unfinished is finished first.
  if (const auto* moving = LoadedMoveSite(state, txn);
      moving != nullptr && moving->IsMoveSiteInitiated && !moving->MoveToSite.empty()) {
    const std::string site = moving->MoveToSite;
    log.Info(txn, "Start Move Agent task");
    log.Info(txn, "Config Values. In move agent required  {} and to site {}",
             moving->IsMoveSiteInitiated, site);
    if (auto moved = manager.UpdateSiteID(txn, endpoint, site, &*proxy); moved) {
      if (const auto* record = LoadedMoveSite(state, txn)) {
        log.Info(txn, "updated config values IsMoveSiteInitiated: {} and SiteId:  {}",
                 record->IsMoveSiteInitiated, record->MoveToSite);
      }
      return Answer(txn, Outcome{.action = kActionMoveAgent}, kStatusSuccess,
                    fmt::format("Successfully moved agent to site {}", site), std::nullopt);
    } else {
      log.Error(txn, "moveAgent", "failed now continue with normal process. Failed with error: {}",
                moved.error());
    }
  }

  auto decision = manager.CheckPrerequisitesToInstallBrevikForWindows(txn, &*proxy);
  if (decision.skip) return {};
  if (decision.agentType.empty()) {
    outcome = {kActionInstall, snapshot, "", "Brevik installed successfully"};
  } else {
    outcome = {kActionReinstall, "", snapshot, "Brevik reinstalled successfully"};
  }
  if (decision.error) {
    return Failure(
        txn, outcome,
        WrapError(*decision.error, "Failed to install Brevik with err: {}", *decision.error));
  }
  log.Debug(txn, "#Agent type Found: {}", decision.agentType);

  if (auto asserted = manager.AssertLegacyConfigFile(); !asserted) {
    return Failure(txn, outcome,
                   WrapError(asserted.error(),
                             "Failed to decrypt registration Token with err: {} and failed to "
                             "assert legacy config file: {}",
                             tokenError, asserted.error()));
  }

  if (model::IsEditionCode(status.EnabledSetupType) && model::IsEditionCode(status.SetupType) &&
      status.EnabledSetupType != status.SetupType) {
    // The agent goes only once the other edition's package is in hand.
    if (auto fetched = manager.FetchPackage(txn, status.EnabledSetupType, &*proxy); !fetched) {
      return Failure(
          txn, outcome,
          WrapError(fetched.error(), "Failed to install Brevik with err: {}", fetched.error()));
    }
    if (auto removed = manager.UninstallBrevik(txn, &*proxy); !removed) {
      const Error error =
          WrapError(removed.error(), "Failed to install Brevik with err: {}", removed.error());
      log.Error(txn, "FailedToUninstallBrevik", " with error message: {}", error);
      return Failure(txn, Outcome{.action = kActionUninstall}, error);
    }
    if (auto updated = config::UpdateSetupType(state.statusConfig, config::Records().statusPath,
                                               status.EnabledSetupType);
        !updated) {
      log.Error(txn, "FailedToUpdateSetupType", "Failed to update SetupType {}", updated.error());
    }
    const std::string settings =
        brevikmanager::EditionSettingsFile(log, txn, "TalvoraInstallationDir");
    const std::string endpointAgain = request.Headers.GetKeyValue(protocol::kHeaderPrivateEndpoint);
    if (auto updated =
            utils::UpdateMobileINIAgentType(settings, status.EnabledSetupType, endpointAgain, txn);
        !updated) {
      log.Error(txn, "UpdateMobileINIAgentType",
                "Failed to UpdateMobileINI in legacysetup AgentType {}", updated.error());
    }
  }

  if (auto installed = manager.InstallBrevik(txn, registration, endpoint, &*proxy); !installed) {
    return Failure(
        txn, outcome,
        WrapError(installed.error(), "Failed to install Brevik with err: {}", installed.error()));
  }
  auto identity = manager.GetZIPMD5(txn, &*proxy);
  if (identity.error) {
    outcome.currentMD5.clear();
    return Failure(
        txn, outcome,
        WrapError(*identity.error, "Failed to install Brevik with err: {}", *identity.error));
  }
  outcome.currentMD5 = identity.md5;
  return Answer(txn, outcome, kStatusSuccess, outcome.successText, std::nullopt);
}

}  // namespace fendrel::handler

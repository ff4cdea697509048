// The install route as the procedure it is: each stage below either gives the
// answer that ends the request or lets the next one go on. An update an
// earlier run left under way was already recovered by the dispatcher.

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

// Logs the request's last line however it ends. A destructor that throws
// ends the process: a closing line that cannot be logged is let go.
struct Terminating {
  logger::Log& log;
  std::string txn;
  ~Terminating() {
    try {
      log.Info(txn, "Terminating Utility");
    } catch (...) {  // NOLINT(bugprone-empty-catch): see above
    }
  }
};

class InstallFlow {
 public:
  InstallFlow(const HandlerState& state, protocol::Request& request);
  protocol::HandleResult Run();

 private:
  // The answer that ends the request, or nothing to go on.
  using Ending = std::optional<protocol::HandleResult>;

  Ending Prepare();
  Ending FinishPendingMove();
  Ending Decide();
  Ending SwitchEdition();
  Ending Install();
  protocol::HandleResult Report();

  protocol::HandleResult Answer(const Outcome& outcome, const char* status, std::string description,
                                std::optional<Error> error) const;
  protocol::HandleResult Failure(const Error& error) const;
  // The route's failure around a manager's error.
  protocol::HandleResult InstallFailure(const Error& cause) const;

  const HandlerState& state_;
  protocol::Request& request_;
  logger::Log& log_;
  model::BrevikManager& manager_;
  const std::string txn_;
  const std::string endpoint_;
  std::string snapshot_;  // the status file's package MD5 as the request found it
  std::string registration_;
  std::string tokenError_;
  std::optional<model::ProxySetting> proxy_;
  Outcome outcome_;
};

InstallFlow::InstallFlow(const HandlerState& state, protocol::Request& request)
    : state_(state),
      request_(request),
      log_(*state.log),
      manager_(*state.mgr),
      txn_(request.Headers.GetKeyValue(protocol::kHeaderRequestID)),
      endpoint_(request.Headers.GetKeyValue(protocol::kHeaderPrivateEndpoint)) {}

protocol::HandleResult InstallFlow::Run() {
  brevikmanager::RemoveStrayProgramFile();
  log_.Info(txn_, "Brevik Installation process started");
  const Terminating terminating{log_, txn_};
  for (auto stage : {&InstallFlow::Prepare, &InstallFlow::FinishPendingMove, &InstallFlow::Decide,
                     &InstallFlow::SwitchEdition, &InstallFlow::Install}) {
    if (Ending ending = (this->*stage)()) return std::move(*ending);
  }
  return Report();
}

// Needs: the request. Gives: the registration token opened, the proxy
// setting, the Talvora folder found, the manager folder set aside and the
// set-up folder's settings refreshed.
InstallFlow::Ending InstallFlow::Prepare() {
  snapshot_ = state_.statusConfig->CurrentMD5Value;
  outcome_ = Outcome{.currentMD5 = snapshot_};
  // A token that does not open only matters if the settings cannot be made.
  auto plaintext = utils::DecryptRegistrationToken(
      request_.Headers.GetKeyValue(protocol::kHeaderRegistrationToken),
      state_.cfg->RegistrationTokenKey);
  registration_ = plaintext.value_or("");
  // As the failure below prints it: "<nil>" when the token opened.
  tokenError_ = plaintext ? "<nil>" : plaintext.error().Text();

  auto proxy = ReadProxySetting(request_);
  if (!proxy) return Failure(proxy.error());
  proxy_ = *proxy;
  auto talvora = utils::TalvoraInstallationDir();
  if (!talvora) {
    return Failure(WrapError(talvora.error(), texts::kNoTalvora, talvora.error()));
  }
  brevikmanager::RenameManagerFolder(log_, txn_);
  brevikmanager::RefreshSetupSettings(*talvora, state_.cfg->BrevikSetupDir);
  return std::nullopt;
}

// Needs: the move-site file. Gives: the answer of a move an earlier request
// left unfinished, once it is finished; a move that fails again is logged
// and the install goes on.
InstallFlow::Ending InstallFlow::FinishPendingMove() {
  const auto* moving = LoadedMoveSite(state_, txn_);
  if (moving == nullptr || !moving->IsMoveSiteInitiated || moving->MoveToSite.empty()) {
    return std::nullopt;
  }
  const std::string site = moving->MoveToSite;
  log_.Info(txn_, "Start Move Agent task");
  log_.Info(txn_, "Config Values. In move agent required  {} and to site {}",
            moving->IsMoveSiteInitiated, site);
  auto moved = manager_.UpdateSiteID(txn_, endpoint_, site, &*proxy_);
  if (!moved) {
    log_.Error(txn_, "moveAgent", "failed now continue with normal process. Failed with error: {}",
               moved.error());
    return std::nullopt;
  }
  if (const auto* record = LoadedMoveSite(state_, txn_)) {
    log_.Info(txn_, "updated config values IsMoveSiteInitiated: {} and SiteId:  {}",
              record->IsMoveSiteInitiated, record->MoveToSite);
  }
  return Answer(Outcome{.action = kActionMoveAgent}, kStatusSuccess,
                fmt::format(texts::kMoved, site), std::nullopt);
}

// Needs: the published package and the agent on the machine. Gives: nothing
// to do (no answer at all), or an install or a reinstall to go on with, the
// legacy settings file in place.
InstallFlow::Ending InstallFlow::Decide() {
  auto decision = manager_.CheckPrerequisitesToInstallBrevikForWindows(txn_, &*proxy_);
  if (decision.skip) return protocol::HandleResult{};
  if (decision.agentType.empty()) {
    outcome_ = {kActionInstall, snapshot_, "", texts::kInstalled};
  } else {
    outcome_ = {kActionReinstall, "", snapshot_, texts::kReinstalled};
  }
  if (decision.error) return InstallFailure(*decision.error);
  log_.Debug(txn_, "#Agent type Found: {}", decision.agentType);
  if (auto asserted = manager_.AssertLegacyConfigFile(); !asserted) {
    return Failure(
        WrapError(asserted.error(), texts::kNoLegacyConfig, tokenError_, asserted.error()));
  }
  return std::nullopt;
}

// Needs: the enabled edition differing from the installed one. Gives: the
// other edition's package in hand, then the agent uninstalled and the
// edition recorded. The agent goes only once its replacement is in hand.
InstallFlow::Ending InstallFlow::SwitchEdition() {
  const model::StatusConfig& status = *state_.statusConfig;
  if (!model::IsEditionCode(status.EnabledSetupType) || !model::IsEditionCode(status.SetupType) ||
      status.EnabledSetupType == status.SetupType) {
    return std::nullopt;
  }
  const std::string edition = status.EnabledSetupType;
  if (auto fetched = manager_.FetchPackage(txn_, edition, &*proxy_); !fetched) {
    return InstallFailure(fetched.error());
  }
  if (auto removed = manager_.UninstallBrevik(txn_, &*proxy_); !removed) {
    const Error error = WrapError(removed.error(), texts::kInstallFailed, removed.error());
    log_.Error(txn_, "FailedToUninstallBrevik", " with error message: {}", error);
    return Answer(Outcome{.action = kActionUninstall}, kStatusFailure, error.Text(), error);
  }
  if (auto updated =
          config::UpdateSetupType(state_.statusConfig, config::Records().statusPath, edition);
      !updated) {
    log_.Error(txn_, "FailedToUpdateSetupType", "Failed to update SetupType {}", updated.error());
    // The old agent is gone: the next request, still finding the switch
    // pending, installs the new one rather than answering over a mixed state.
    return InstallFailure(updated.error());
  }
  const std::string settings =
      brevikmanager::EditionSettingsFile(log_, txn_, "TalvoraInstallationDir");
  if (auto updated = utils::UpdateMobileINIAgentType(settings, edition, endpoint_, txn_);
      !updated) {
    log_.Error(txn_, "UpdateMobileINIAgentType",
               "Failed to UpdateMobileINI in legacysetup AgentType {}", updated.error());
    return InstallFailure(updated.error());
  }
  return std::nullopt;
}

// Needs: an install or reinstall decided. Gives: the agent on the published
// package, registered and running (the manager undoes what fails).
InstallFlow::Ending InstallFlow::Install() {
  if (auto installed = manager_.InstallBrevik(txn_, registration_, endpoint_, &*proxy_);
      !installed) {
    return InstallFailure(installed.error());
  }
  return std::nullopt;
}

// Needs: the agent installed. Gives: the success answer with the package's MD5.
protocol::HandleResult InstallFlow::Report() {
  auto identity = manager_.GetZIPMD5(txn_, &*proxy_);
  if (identity.error) {
    outcome_.currentMD5.clear();
    return InstallFailure(*identity.error);
  }
  outcome_.currentMD5 = identity.md5;
  return Answer(outcome_, kStatusSuccess, outcome_.successText, std::nullopt);
}

protocol::HandleResult InstallFlow::Answer(const Outcome& outcome, const char* status,
                                           std::string description,
                                           std::optional<Error> error) const {
  return RouteAnswer(txn_, outcome.action, status, std::move(description), std::move(error),
                     {.CurrentMD5 = outcome.currentMD5, .OldMD5 = outcome.oldMD5});
}

protocol::HandleResult InstallFlow::Failure(const Error& error) const {
  return Answer(outcome_, kStatusFailure, error.Text(), error);
}

protocol::HandleResult InstallFlow::InstallFailure(const Error& cause) const {
  return Failure(WrapError(cause, texts::kInstallFailed, cause));
}

}  // namespace

protocol::HandleResult installBrevikHandler(const HandlerState& state, protocol::Request& request) {
  return InstallFlow(state, request).Run();
}

}  // namespace fendrel::handler

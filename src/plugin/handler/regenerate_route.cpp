#include "plugin/handler/regenerate_route.hpp"

#include "plugin/legacy/legacy_registry.hpp"

namespace fendrel::handler {
namespace {

constexpr char kPlainFailure[] = "Failed to generate new regid for clone machine: ";
constexpr char kForcedFailure[] = "Failed to generate force new RegID for machine: ";

protocol::HandleResult Answer(std::string_view txn, const char* status, std::string description,
                              std::optional<Error> error, std::string regID = {}) {
  SetupInstallNotification notification;
  notification.Action = kActionReGenerateRegID;
  notification.ActionStatus = status;
  notification.StatusDescription = std::move(description);
  notification.LegacyRegID = std::move(regID);
  return {createStatusResponse(txn, std::move(notification)), std::move(error)};
}

}  // namespace

std::string ForcedRegisterID(std::string_view endpoint, std::chrono::system_clock::time_point now) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return fmt::format("{}_{}", endpoint, seconds);
}

protocol::HandleResult regenerateRegID(const HandlerState& state, protocol::Request& request) {
  const std::string txn = request.Headers.GetKeyValue(protocol::kHeaderRequestID);
  const std::string endpoint = request.Headers.GetKeyValue(protocol::kHeaderPrivateEndpoint);
  state.log->Info(txn, "Regid Regeneration handler started");
  return Regenerate(state, txn, kPlainFailure, endpoint);
}

protocol::HandleResult forceRegenerateRegID(const HandlerState& state, protocol::Request& request) {
  const std::string txn = request.Headers.GetKeyValue(protocol::kHeaderRequestID);
  const std::string endpoint = request.Headers.GetKeyValue(protocol::kHeaderPrivateEndpoint);
  const std::string registerID = ForcedRegisterID(endpoint, std::chrono::system_clock::now());
  state.log->Info(txn, "Force Regid Regeneration handler started");
  return Regenerate(state, txn, kForcedFailure, registerID);
}

protocol::HandleResult Regenerate(const HandlerState& state, std::string_view txn,
                                  std::string_view failurePrefix, std::string_view registerID) {
  const auto failed = [&](const Error& cause) {
    return WrapError(cause, "{}{}", failurePrefix, cause);
  };
  auto provisioning = legacy::ReadFromRegistry(txn);
  if (!provisioning) {
    const Error error = failed(provisioning.error());
    if (provisioning.error().Text().starts_with("Error opening")) {
      return Answer(txn, kStatusFailure, "VOVARU Registry Not Found...1.0 is not installed", error);
    }
    // memberid, regid or siteid could not be read: the error names which.
    return Answer(txn, kStatusFailure, error.Text(), error);
  }
  if (provisioning->LegacyRegID.empty()) {
    return Answer(txn, kStatusFailure, "Regid is empty...no need to regenerate Regid",
                  MakeError("Regid not found...no need to regenerate Regid for clone machine"));
  }
  auto regID = state.mgr->RegenerateRegID(txn, registerID, nullptr);
  if (!regID) {
    const Error error = failed(regID.error());
    return Answer(txn, kStatusFailure, error.Text(), error);
  }
  state.log->Info(txn, "Regid regenerated successfully...New RegID for clone machine is {}",
                  *regID);
  return Answer(txn, kStatusSuccess, "New RegID Generated Successfully for clone machine",
                std::nullopt, std::to_string(*regID));
}

}  // namespace fendrel::handler

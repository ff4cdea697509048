#include "plugin/handler/regenerate_route.hpp"

#include "platform/os.hpp"
#include "plugin/legacy/legacy_registry.hpp"

namespace fendrel::handler {
namespace {

constexpr char kPlainFailure[] = "Failed to generate new regid for clone machine: ";
constexpr char kForcedFailure[] = "Failed to generate force new RegID for machine: ";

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
  const std::string registerID = ForcedRegisterID(endpoint, platform::WallClockNow());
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
      return RouteAnswer(txn, kActionReGenerateRegID, kStatusFailure,
                         "VOVARU Registry Not Found...1.0 is not installed", error);
    }
    // memberid, regid or siteid could not be read: the error names which.
    return RouteAnswer(txn, kActionReGenerateRegID, kStatusFailure, error.Text(), error);
  }
  if (provisioning->LegacyRegID.empty()) {
    return RouteAnswer(
        txn, kActionReGenerateRegID, kStatusFailure, "Regid is empty...no need to regenerate Regid",
        MakeError("Regid not found...no need to regenerate Regid for clone machine"));
  }
  auto regID = state.mgr->RegenerateRegID(txn, registerID, nullptr);
  if (!regID) {
    const Error error = failed(regID.error());
    return RouteAnswer(txn, kActionReGenerateRegID, kStatusFailure, error.Text(), error);
  }
  state.log->Info(txn, "Regid regenerated successfully...New RegID for clone machine is {}",
                  *regID);
  return RouteAnswer(txn, kActionReGenerateRegID, kStatusSuccess,
                     "New RegID Generated Successfully for clone machine", std::nullopt,
                     {.LegacyRegID = std::to_string(*regID)});
}

}  // namespace fendrel::handler

/*
 * Makes the legacy agent register anew. The two routes differ in the register id they choose and
 * in their failure text; both hand over to Regenerate, which first reads the registry to see that
 * there is a RegID to replace, then calls the manager and turns the outcome into a notification.
 */
#include "plugin/handler/regenerate_route.hpp"

#include "platform/os.hpp"
#include "plugin/legacy/legacy_registry.hpp"

namespace fendrel::handler {
// The time is cut to whole seconds: endpoint "ep1" at 1700000000.9 seconds gives "ep1_1700000000".
// The clock value is a parameter, so the result depends on the arguments alone.
std::string ForcedRegisterID(std::string_view endpoint, std::chrono::system_clock::time_point now) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return fmt::format("{}_{}", endpoint, seconds);
}

protocol::HandleResult regenerateRegID(const HandlerState& state, protocol::Request& request) {
  const std::string txn = request.Headers.GetKeyValue(protocol::kHeaderRequestID);
  const std::string endpoint = request.Headers.GetKeyValue(protocol::kHeaderPrivateEndpoint);
  state.log->Info(txn, "Regid Regeneration handler started");
  return Regenerate(state, txn, texts::kRegenerateFailed, endpoint);
}

protocol::HandleResult forceRegenerateRegID(const HandlerState& state, protocol::Request& request) {
  const std::string txn = request.Headers.GetKeyValue(protocol::kHeaderRequestID);
  const std::string endpoint = request.Headers.GetKeyValue(protocol::kHeaderPrivateEndpoint);
  const std::string registerID = ForcedRegisterID(endpoint, platform::WallClockNow());
  state.log->Info(txn, "Force Regid Regeneration handler started");
  return Regenerate(state, txn, texts::kForceRegenerateFailed, registerID);
}

protocol::HandleResult Regenerate(const HandlerState& state, std::string_view txn,
                                  const char* failureText, std::string_view registerID) {
  // The text is chosen at run time, so fmt cannot check it while compiling; fmt::runtime says so.
  // Whatever a caller passes must be a valid format string for one argument, the cause.
  const auto failed = [&](const Error& cause) {
    return WrapError(cause, fmt::runtime(failureText), cause);
  };
  auto provisioning = legacy::ReadFromRegistry(txn);
  if (!provisioning) {
    const Error error = failed(provisioning.error());
    // A missing key gets a fixed description for the host, while the returned error still carries
    // the registry's cause for the log.
    if (provisioning.error().As<legacy::KeyMissing>() != nullptr) {
      return RouteAnswer(txn, kActionReGenerateRegID, kStatusFailure, texts::kRegistryMissing,
                         error);
    }
    // memberid, regid or siteid could not be read: the error names which.
    return RouteAnswer(txn, kActionReGenerateRegID, kStatusFailure, error.Text(), error);
  }
  // A regid value can exist and be empty, which ReadFromRegistry does not treat as a failure. It
  // is caught here, before the manager is asked to change anything, and there is no cause to wrap.
  if (provisioning->LegacyRegID.empty()) {
    return RouteAnswer(txn, kActionReGenerateRegID, kStatusFailure, texts::kRegIDEmpty,
                       MakeError(texts::kRegIDNotFound));
  }
  auto regID = state.mgr->RegenerateRegID(txn, registerID, nullptr);
  if (!regID) {
    const Error error = failed(regID.error());
    return RouteAnswer(txn, kActionReGenerateRegID, kStatusFailure, error.Text(), error);
  }
  state.log->Info(txn, "Regid regenerated successfully...New RegID for clone machine is {}",
                  *regID);
  // The manager gives a number, the notification holds text. The remaining fields keep their
  // defaults and are filled further on by RouteAnswer and createStatusResponse.
  return RouteAnswer(txn, kActionReGenerateRegID, kStatusSuccess, texts::kRegenerated, std::nullopt,
                     {.LegacyRegID = std::to_string(*regID)});
}

}  // namespace fendrel::handler

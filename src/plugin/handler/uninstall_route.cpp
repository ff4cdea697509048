#include "plugin/handler/uninstall_route.hpp"

#include "plugin/handler/notification.hpp"
#include "plugin/handler/request_input.hpp"

namespace fendrel::handler {
namespace {

protocol::HandleResult Answer(std::string_view txn, const char* status, std::string description,
                              std::optional<Error> error) {
  SetupInstallNotification notification;
  notification.Action = kActionUninstall;
  notification.ActionStatus = status;
  notification.StatusDescription = std::move(description);
  return {createStatusResponse(txn, std::move(notification)), std::move(error)};
}

}  // namespace

protocol::HandleResult uninstallBrevikHandler(const HandlerState& state,
                                              protocol::Request& request) {
  const std::string txn = request.Headers.GetKeyValue(protocol::kHeaderRequestID);
  auto proxy = ReadProxySetting(request);
  if (!proxy) return Answer(txn, kStatusFailure, proxy.error().Text(), proxy.error());
  auto& log = *state.log;
  log.Debug(txn, "Uninstalling Brevik....");
  if (auto removed = state.mgr->UninstallBrevik(txn, &*proxy); !removed) {
    log.Error(txn, "Failed-To-UnInstallBrevik", "Failed to uninstall Brevik with error : {}",
              removed.error());
    const Error error =
        WrapError(removed.error(), "Failed to uninstall Brevik with error : {}", removed.error());
    return Answer(txn, kStatusFailure, error.Text(), error);
  }
  log.Info(txn, "Brevik Uninstalled successfully!!");
  return Answer(txn, kStatusSuccess, "Brevik Uninstalled successfully", std::nullopt);
}

}  // namespace fendrel::handler

/*
 * Answers the uninstall request: the proxy setting is read first, the manager then removes the
 * agent with it, and either failure or the success becomes an "uninstall" notification.
 */
#include "plugin/handler/uninstall_route.hpp"

#include "plugin/handler/notification.hpp"
#include "plugin/handler/request_input.hpp"

namespace fendrel::handler {
protocol::HandleResult uninstallBrevikHandler(const HandlerState& state,
                                              protocol::Request& request) {
  const std::string txn = request.Headers.GetKeyValue(protocol::kHeaderRequestID);
  auto proxy = ReadProxySetting(request);
  // Returning here means that a bad proxy header leaves the agent untouched, since the manager has
  // not been called yet.
  if (!proxy)
    return RouteAnswer(txn, kActionUninstall, kStatusFailure, proxy.error().Text(), proxy.error());
  auto& log = *state.log;
  log.Debug(txn, "Uninstalling Brevik....");
  // The pointer refers to the local proxy record, which lives until this function returns.
  auto removed = state.mgr->UninstallBrevik(txn, &*proxy);
  if (!removed) {
    log.Error(txn, "Failed-To-UnInstallBrevik", "Failed to uninstall Brevik with error : {}",
              removed.error());
    const Error error = WrapError(removed.error(), texts::kUninstallFailed, removed.error());
    return RouteAnswer(txn, kActionUninstall, kStatusFailure, error.Text(), error);
  }
  log.Info(txn, "Brevik Uninstalled successfully!!");
  return RouteAnswer(txn, kActionUninstall, kStatusSuccess, texts::kUninstalled, std::nullopt);
}

}  // namespace fendrel::handler

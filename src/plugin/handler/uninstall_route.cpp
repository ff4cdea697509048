#include "plugin/handler/uninstall_route.hpp"

#include "base/text/base64.hpp"
#include "common/json/record.hpp"
#include "plugin/handler/notification.hpp"

namespace fendrel::handler {
namespace {

// The proxy setting the host sends with a request: Base64 of its JSON form.
Result<model::ProxySetting> ReadProxySetting(const protocol::Request& request) {
  const auto decoded =
      text::DecodeBase64(request.Headers.GetKeyValue(protocol::kHeaderProxySetting));
  if (decoded.bad_at) {
    return Fail(
        MakeError("Failed to decrypt base64 proxy setting with err: illegal base64 data "
                  "at input byte {}",
                  *decoded.bad_at));
  }
  model::ProxySetting proxy;
  if (auto read = json::Decode(decoded.bytes, proxy); !read) {
    return Fail(MakeError("Failed to Unmarshal Proxy Details with err: {}", read.error()));
  }
  return proxy;
}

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

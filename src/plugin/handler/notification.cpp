/*
 * Builds the notification a route sends back and the text that describes it in the log.
 * RouteAnswer sets what the route decides (action, status, description) and passes the record to
 * createStatusResponse, which sets the plug-in's own fields, adds the headers and has
 * NotificationJSON produce the body. The finished response goes to the log by way of
 * DescribeHeaders, which masks secret values. The records are taken by value, so the caller's copy
 * is not changed.
 */
#include "plugin/handler/notification.hpp"

#include "common/json/record.hpp"
#include "common/json/serializer.hpp"
#include "common/logger/logger.hpp"
#include "common/logger/record_format.hpp"

namespace fendrel::handler {
namespace {

constexpr char kCreatedBy[] = "/agent/plugin/fendrel-plugin";
constexpr char kProductName[] = "BrevikLegacyAgent";
constexpr char kInstallNotificationName[] = "agentInstallNotification";
// Stands in for a missing dcTimestampUTC, so that the key is present in the JSON either way.
constexpr char kZeroTime[] = "0001-01-01T00:00:00Z";

// Header values that are secrets: the registration token, the proxy setting
// (it holds the proxy password) and proxy credentials.
bool IsSecretHeader(std::string_view name) {
  // DescribeHeaders masks by this list alone: a new header that carries a secret has to be added
  // here, or its value appears in the log.
  return name == protocol::kHeaderRegistrationToken || name == protocol::kHeaderProxySetting ||
         name == protocol::kHeaderProxyAuthorization;
}

// The response field by field, as the info line shows it.
std::string DescribeResponse(const protocol::Response& response) {
  // The doubled braces are fmt's escape for literal ones. A response without a body shows <nil>,
  // which keeps it apart from one with an empty body.
  return fmt::format("{{Headers:map[{}] Body:{} Status:{} TransactionID:{}}}",
                     DescribeHeaders(response.Headers),
                     response.Body ? *response.Body : std::string("<nil>"), response.Status,
                     response.TransactionID);
}

}  // namespace

// Two headers, A with the values x and y and B with z, give "A:[x y] B:[z]". The separator depends
// on text already being there, so no space leads or trails.
std::string DescribeHeaders(const protocol::Headers& headers) {
  std::string text;
  for (const auto& [name, values] : headers) {
    if (!text.empty()) text += ' ';
    text += name + ":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) text += ' ';
      // The size is kept because it still shows whether a secret arrived empty or cut short: a
      // 12-byte token reads "*** (12 bytes)".
      text += IsSecretHeader(name) ? fmt::format("*** ({} bytes)", values[i].size()) : values[i];
    }
    text += ']';
  }
  return text;
}

// ordered_json keeps keys in the order they are inserted, so the order of these statements is the
// order of the output; moving a line changes the JSON text.
Result<std::string> NotificationJSON(const SetupInstallNotification& n) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  const auto optional = [&](const char* key, const std::string& value) {
    if (!value.empty()) json[key] = value;
  };
  optional("createdBy", n.CreatedBy);
  json["name"] = n.Name;
  json["type"] = n.Type;
  json["ProductName"] = n.ProductName;
  json["action"] = n.Action;
  json["actionStatus"] = n.ActionStatus;
  json["statusDescription"] = n.StatusDescription;
  optional("LegacyRegID", n.LegacyRegID);
  json["agentTimestampUTC"] = logger::FormatRFC3339(n.AgentTimestampUTC);
  json["dcTimestampUTC"] = n.DCTimestampUTC ? logger::FormatRFC3339(*n.DCTimestampUTC) : kZeroTime;
  optional("currentMD5", n.CurrentMD5);
  optional("oldMD5", n.OldMD5);
  return json::WriteByteStream(json);
}

protocol::Response createStatusResponse(std::string_view transactionID,
                                        SetupInstallNotification notification, Timestamp now) {
  notification.CreatedBy = kCreatedBy;
  // The name follows the action: regeneration is sent under its own name, while other actions,
  // such as uninstall and moveAgent, share agentInstallNotification. The name also becomes the
  // type and, with a slash in front, both path headers, for example "/agentInstallNotification".
  const std::string name = notification.Action == kActionReGenerateRegID
                               ? std::string(kActionReGenerateRegID)
                               : std::string(kInstallNotificationName);
  notification.Name = name;
  notification.Type = name;
  notification.ProductName = kProductName;
  notification.AgentTimestampUTC = now;

  protocol::Response response;
  // A failed operation is answered with 200 as well; the outcome is carried by actionStatus in the
  // body.
  response.Status = 200;
  response.TransactionID = transactionID;
  response.Headers.SetKeyValue(protocol::kHeaderContentType, "text/json");
  response.Headers.SetKeyValue(protocol::kHeaderBrokerPath, "/" + name);
  response.Headers.SetKeyValue(protocol::kHeaderRequestID, std::string(transactionID));
  response.Headers.SetKeyValue(protocol::kHeaderPersistData, "false");
  response.Headers.SetKeyValue(protocol::kHeaderForceSend, "true");
  response.Headers.SetKeyValue(protocol::kHeaderPlatformMessage, "true");
  response.Headers.SetKeyValue(protocol::kHeaderPluginPath, "/" + name);

  auto log = logger::Get();
  auto body = NotificationJSON(notification);
  // The status and headers are already set at this point, so a serialization failure still yields
  // a response that can be sent, with Body left unset.
  if (!body) {
    log->Error(transactionID, "Unable-To-Parse-Data", "Serialization error, Error : {}",
               body.error());
    return response;
  }
  response.Body = *std::move(body);
  // Written for success and failure notifications alike.
  log->Info(transactionID, "Error response: To be sent :- {}", DescribeResponse(response));
  return response;
}

protocol::HandleResult RouteAnswer(std::string_view txn, std::string_view action,
                                   std::string_view status, std::string description,
                                   std::optional<Error> error,
                                   SetupInstallNotification notification) {
  // These three fields replace whatever the caller put there; others, such as LegacyRegID and the
  // MD5s, pass through as given.
  notification.Action = action;
  notification.ActionStatus = status;
  notification.StatusDescription = std::move(description);
  return {createStatusResponse(txn, std::move(notification)), std::move(error)};
}

}  // namespace fendrel::handler

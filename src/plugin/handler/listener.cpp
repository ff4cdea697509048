#include "plugin/handler/listener.hpp"

#include <iostream>

#include "plugin/config/config.hpp"

namespace fendrel::handler {
namespace {

constexpr char kDispatcherTxn[] = "FENDREL-PLUGIN";
constexpr char kRequestError[] = "Request-Error";

// Header values that are secrets: the registration token, the proxy setting
// (it holds the proxy password) and proxy credentials.
bool IsSecretHeader(std::string_view name) {
  return name == protocol::kHeaderRegistrationToken || name == protocol::kHeaderProxySetting ||
         name == protocol::kHeaderProxyAuthorization;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// RFC 3339 to the second: 2025-12-09T12:08:15Z.
std::string GeneratedTransactionID(Timestamp now) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{seconds - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace

std::string DescribeRequest(const protocol::Request& request) {
  std::string headers;
  for (const auto& [name, values] : request.Headers) {
    if (!headers.empty()) headers += ' ';
    headers += name + ":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) headers += ' ';
      headers += IsSecretHeader(name) ? fmt::format("*** ({} bytes)", values[i].size()) : values[i];
    }
    headers += ']';
  }
  return fmt::format(
      "{{Path:{} Headers:map[{}] Body:({} bytes) Params:map[] Route:{} PathParams:map[] "
      "TransactionID:{}}}",
      request.Path, headers, request.Body.size(),
      request.Route ? request.Route->Path : std::string("<nil>"), request.TransactionID);
}

void setupEnvironment(model::PluginConfig& cfg, std::string_view agentServiceURL) {
  const std::string lower = Lower(agentServiceURL);
  if (lower.find("integration") != std::string::npos) {
    cfg.Environment = "INT";
    cfg.IntURL = agentServiceURL;
  } else if (lower.find("qa") != std::string::npos) {
    cfg.Environment = "QA";
    cfg.QaURL = agentServiceURL;
  } else {
    cfg.Environment = "PROD";
    cfg.ProdURL = agentServiceURL;
  }
}

handler::handler(HandlerState state, RouteOperations operations, std::istream& in,
                 std::ostream& out, Clock clock)
    : state_(std::move(state)),
      operations_(std::move(operations)),
      in_(in),
      out_(out),
      clock_(std::move(clock)) {}

Result<> handler::StartProcess() {
  server_ = std::make_unique<protocol::serverHTTP>(in_, out_);
  state_.server = server_.get();
  const model::PluginPath& paths = state_.cfg->pluginPath;
  const std::pair<const std::string&, const RouteOperation&> table[] = {
      {paths.installBrevik, operations_.installBrevik},
      {paths.uninstallBrevik, operations_.uninstallBrevik},
      {paths.regenerateregid, operations_.regenerateRegID},
      {paths.forceregenerateregid, operations_.forceRegenerateRegID},
      {paths.moveAgent, operations_.moveAgent},
  };
  std::vector<protocol::Route> routes;
  for (const auto& [path, operation] : table) {
    if (!operation) continue;
    routes.push_back({path, [state = state_, operation](protocol::Request& request) {
                        return operation(state, request);
                      }});
  }
  server_->RegisterRoutes(routes);
  return handleRequest();
}

Result<> handler::Refuse(std::string_view txn, const std::string& message) {
  SetupInstallNotification notification;
  notification.Action = kActionInstall;
  notification.ActionStatus = kStatusFailure;
  notification.StatusDescription = message;
  return server_->SendResponse(createStatusResponse(txn, std::move(notification), clock_()));
}

Result<> handler::handleRequest() {
  // Without StartProcess there are no routes: every request is unmatched.
  if (!server_) {
    server_ = std::make_unique<protocol::serverHTTP>(in_, out_);
    state_.server = server_.get();
  }
  auto& log = state_.log;
  auto received = server_->ReceiveRequest();
  if (!received) {
    const std::string message = fmt::format(
        "ErrorHandleRequest unable to receive request. Error {}", received.error().Text());
    log->Error(kDispatcherTxn, kRequestError, "{}", message);
    return Refuse(kDispatcherTxn, message);
  }
  protocol::Request& request = *received;

  std::string txn = request.Headers.GetKeyValue(protocol::kHeaderRequestID);
  if (txn.empty()) {
    txn = GeneratedTransactionID(clock_());
    request.Headers.SetKeyValue(protocol::kHeaderRequestID, txn);
  }
  log->Debug(txn, "ReceiveRequest: {}", DescribeRequest(request));

  const std::string agentServiceURL = request.Headers.GetKeyValue(protocol::kHeaderAgentServiceURL);
  if (agentServiceURL.empty()) {
    const std::string message =
        "ErrorHandleRequest failed to process request as AgentServiceURL is empty";
    log->Error(txn, kRequestError, "{}", message);
    return Refuse(txn, message);
  }
  setupEnvironment(*state_.cfg, agentServiceURL);

  if (request.Route == nullptr) {
    const std::string message = "ErrorHandleRequest Could not match to any route";
    log->Error(txn, kRequestError, "{}", message);
    return Refuse(txn, message);
  }

  protocol::HandleResult result = request.Route->Handle(request);
  if (result.error) log->Error(txn, kRequestError, "Route handle error {:+}", *result.error);
  if (result.response) return server_->SendResponse(*result.response);
  if (result.error) {
    log->Error(txn, kRequestError, "ErrorHandleRequest no valid reponse from action. Error {}",
               result.error->Text());
    return Refuse(txn, "ErrorHandleRequest no valid reponse from action");
  }
  protocol::Response noContent;
  noContent.Status = 204;
  noContent.TransactionID = txn;
  noContent.Headers.SetKeyValue(protocol::kHeaderRequestID, txn);
  return server_->SendResponse(noContent);
}

std::unique_ptr<Handler> GetHandler(RouteOperations operations) {
  auto& records = config::Records();
  HandlerState state;
  state.log = logger::Get();
  state.cfg = &records.config;
  state.statusConfig = &records.status;
  state.moveSiteConfig = &records.moveSite;
  return std::make_unique<handler>(std::move(state), std::move(operations), std::cin, std::cout);
}

}  // namespace fendrel::handler

#include "plugin/handler/listener.hpp"

#include "base/text/ascii.hpp"
#include "common/logger/record_format.hpp"
#include "platform/standard_streams.hpp"
#include "plugin/brevikmanager/leftovers.hpp"
#include "plugin/brevikmanager/manager.hpp"
#include "plugin/config/config.hpp"

namespace fendrel::handler {
namespace {

constexpr char kDispatcherTxn[] = "FENDREL-PLUGIN";
constexpr char kRequestError[] = "Request-Error";

// RFC 3339 to the second: 2025-12-09T12:08:15Z.
std::string GeneratedTransactionID(Timestamp now) {
  return logger::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now));
}

}  // namespace

std::string DescribeRequest(const protocol::Request& request) {
  return fmt::format(
      "{{Path:{} Headers:map[{}] Body:({} bytes) Params:map[] Route:{} PathParams:map[] "
      "TransactionID:{}}}",
      request.Path, DescribeHeaders(request.Headers), request.Body.size(),
      request.Route ? request.Route->Path : std::string("<nil>"), request.TransactionID);
}

void setupEnvironment(model::PluginConfig& cfg, std::string_view agentServiceURL) {
  const std::string lower = text::AsciiLower(agentServiceURL);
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
  // Every route touches the legacy agent: each first finishes a change an
  // earlier run left under way, and fails with its own text when it cannot.
  const struct {
    const std::string& path;
    const RouteOperation& operation;
    const char* action;   // what a failure of the route is reported as
    const char* failure;  // its text around the cause
  } table[] = {
      {paths.installBrevik, operations_.installBrevik, kActionInstall, texts::kInstallFailed},
      {paths.uninstallBrevik, operations_.uninstallBrevik, kActionUninstall,
       texts::kUninstallFailed},
      {paths.regenerateregid, operations_.regenerateRegID, kActionReGenerateRegID,
       texts::kRegenerateFailed},
      {paths.forceregenerateregid, operations_.forceRegenerateRegID, kActionReGenerateRegID,
       texts::kForceRegenerateFailed},
      {paths.moveAgent, operations_.moveAgent, kActionMoveAgent, texts::kMoveFailed},
  };
  std::vector<protocol::Route> routes;
  for (const auto& entry : table) {
    if (!entry.operation) continue;
    routes.push_back({entry.path, [this, state = state_, operation = entry.operation,
                                   action = std::string(entry.action),
                                   failure = entry.failure](protocol::Request& request) {
                        return RunRoute(state, operation, {action, failure}, request);
                      }});
  }
  server_->RegisterRoutes(routes);
  return handleRequest();
}

protocol::HandleResult handler::RunRoute(const HandlerState& state, const RouteOperation& operation,
                                         const RouteTexts& texts, protocol::Request& request) {
  const std::string txn = request.Headers.GetKeyValue(protocol::kHeaderRequestID);
  const auto failure = [&](std::string description, Error error) -> protocol::HandleResult {
    SetupInstallNotification notification;
    notification.Action = texts.action;
    notification.ActionStatus = kStatusFailure;
    notification.StatusDescription = std::move(description);
    return {createStatusResponse(txn, std::move(notification), clock_()), std::move(error)};
  };
  // However the route ends, the agent is given up for the next request.
  struct Ending {
    model::BrevikManager* mgr;
    ~Ending() {
      if (mgr != nullptr) mgr->EndRequest();
    }
  } ending{state.mgr.get()};
  std::string fault;
  try {
    // The request owns the agent before it decides anything, then finishes
    // what an earlier run left under way.
    auto begun = state.mgr ? state.mgr->BeginRequest(txn) : Result<>();
    if (begun) begun = state.mgr ? state.mgr->RecoverInterruptedUpdate(txn) : Result<>();
    if (!begun) {
      Error error = WrapError(begun.error(), fmt::runtime(texts.failure), begun.error());
      return failure(error.Text(), error);
    }
    return operation(state, request);
  } catch (const std::exception& thrown) {
    fault = thrown.what();
  } catch (...) {
    fault = "unknown exception";
  }
  // The route did not finish: the host still gets its one answer. An
  // exception carries no call stack: the log gets the catch site's, and says so.
  return failure("ErrorHandleRequest action failed unexpectedly: " + fault,
                 MakeException("Route-Fault", Error(fault + kCatchSiteNote)));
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

  // Once per request, before any route writes: what plug-ins killed while
  // writing left behind (never a running one's).
  brevikmanager::RemoveDeadTemporaries(*state_.cfg, config::Records().statusPath);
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
  state.mgr = brevikmanager::GetManager();
  // A request that has not arrived whole in time is answered as a malformed
  // one, and the process ends: a writer that never finishes cannot keep the
  // machine-wide mutex.
  platform::LimitStandardInput(std::chrono::seconds(state.cfg->RequestReadTimeoutInSeconds));
  return std::make_unique<handler>(std::move(state), std::move(operations),
                                   platform::StandardInput(), platform::StandardOutput());
}

}  // namespace fendrel::handler

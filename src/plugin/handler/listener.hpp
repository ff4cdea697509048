#pragma once

// The dispatcher of the one request: registers the routes, reads the request,
// checks what every route needs, runs the matching route operation and writes
// exactly one response.

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error/error.hpp"
#include "common/logger/logger.hpp"
#include "common/protocol/server.hpp"
#include "plugin/handler/notification.hpp"
#include "plugin/model/brevik_manager.hpp"
#include "plugin/model/plugin_config.hpp"
#include "plugin/model/state.hpp"

namespace fendrel::handler {

// What a route operation works with; shared with the handler, not copied.
struct HandlerState {
  protocol::Server* server = nullptr;
  std::shared_ptr<logger::Log> log;
  model::PluginConfig* cfg = nullptr;
  model::StatusConfig* statusConfig = nullptr;
  std::optional<model::MoveSiteConfig>* moveSiteConfig = nullptr;
  std::shared_ptr<model::BrevikManager> mgr;  // the legacy-agent operations
};

using RouteOperation =
    std::function<protocol::HandleResult(const HandlerState&, protocol::Request&)>;

// The five route operations; one left empty registers no route, so its path
// matches nothing.
struct RouteOperations {
  RouteOperation installBrevik;
  RouteOperation uninstallBrevik;
  RouteOperation regenerateRegID;
  RouteOperation forceRegenerateRegID;
  RouteOperation moveAgent;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Answers the one request; gives the error of writing the response.
  virtual Result<> StartProcess() = 0;
};

class handler final : public Handler {
 public:
  using Clock = std::function<Timestamp()>;

  handler(HandlerState state, RouteOperations operations, std::istream& in, std::ostream& out,
          Clock clock = logger::Now);

  Result<> StartProcess() override;
  Result<> handleRequest();

 private:
  // What a route's failures are reported as: its action, and the text around
  // a cause ({} in place of the cause).
  struct RouteTexts {
    std::string action;
    const char* failure;
  };
  // Finishes what an earlier run left under way, then runs a route operation;
  // anything it throws becomes a failure notification with the route's action
  // and an error that carries the call stack.
  protocol::HandleResult RunRoute(const HandlerState& state, const RouteOperation& operation,
                                  const RouteTexts& texts, protocol::Request& request);
  // Answers with a failure notification of the dispatcher itself.
  Result<> Refuse(std::string_view txn, const std::string& message);

  HandlerState state_;
  RouteOperations operations_;
  std::istream& in_;
  std::ostream& out_;
  Clock clock_;
  std::unique_ptr<protocol::Server> server_;
};

// The handler over standard input and output, the process-wide records and
// the legacy-agent manager built over them.
std::unique_ptr<Handler> GetHandler(RouteOperations operations);

// Notes in memory which platform environment the host agent belongs to.
void setupEnvironment(model::PluginConfig& cfg, std::string_view agentServiceURL);

// The request field by field for the debug log, secret header values masked.
std::string DescribeRequest(const protocol::Request& request);

}  // namespace fendrel::handler

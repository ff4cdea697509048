#pragma once

// The route that moves the machine to another site (pluginPath.moveAgent).

#include <string>
#include <string_view>

#include "common/logger/logger.hpp"
#include "common/protocol/message.hpp"
#include "plugin/handler/listener.hpp"

namespace fendrel::handler {

// The destination comes from the task input body; answers a "moveAgent"
// notification.
protocol::HandleResult moveAgent(const HandlerState& state, protocol::Request& request);

// dest_site_id of the task input body; empty (and logged) on any failure.
std::string getSiteFromTaskInput(logger::Log& log, std::string_view txn,
                                 const protocol::Request& request);

// The process's move-site record, read from the move-site file under the
// Talvora folder the first time it is needed; null when there is none. A file
// that cannot be read is logged and counts as none.
model::MoveSiteConfig* LoadedMoveSite(const HandlerState& state, std::string_view txn);

}  // namespace fendrel::handler

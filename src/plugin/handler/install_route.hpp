#pragma once

// The plug-in's main route (pluginPath.installBrevik): install, update,
// switch the edition of, or resume the move of the legacy agent.

#include "common/protocol/message.hpp"
#include "plugin/handler/listener.hpp"

namespace fendrel::handler {

// Answers one notification of what was done with which package MD5, or
// nothing at all (status 204) when the agent is already current.
protocol::HandleResult installBrevikHandler(const HandlerState& state, protocol::Request& request);

}  // namespace fendrel::handler

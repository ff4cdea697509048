#pragma once

// The route that removes the legacy agent (pluginPath.uninstallBrevik).

#include "common/protocol/message.hpp"
#include "plugin/handler/listener.hpp"

namespace fendrel::handler {

// Reads the proxy setting the host sends (Base64 of its JSON form; required),
// runs the legacy uninstaller and answers an "uninstall" notification.
protocol::HandleResult uninstallBrevikHandler(const HandlerState& state,
                                              protocol::Request& request);

}  // namespace fendrel::handler

#pragma once

// The two routes that make a cloned machine's legacy agent register anew
// (pluginPath.regenerateregid and pluginPath.forceregenerateregid).

#include <chrono>
#include <string_view>

#include "common/protocol/message.hpp"
#include "plugin/handler/listener.hpp"

namespace fendrel::handler {

// The register id is the host's endpoint id (Private-Endpoint).
protocol::HandleResult regenerateRegID(const HandlerState& state, protocol::Request& request);
// The register id is the endpoint id followed by "_" and the time in seconds
// since 1970, so that it is new on every request.
protocol::HandleResult forceRegenerateRegID(const HandlerState& state, protocol::Request& request);

// Regenerates when the legacy agent has a RegID to replace, and answers a
// "reGenerateRegID" notification, with the new RegID on success. A failure's
// error and description read `failureText` with the cause in place of its {}.
protocol::HandleResult Regenerate(const HandlerState& state, std::string_view txn,
                                  const char* failureText, std::string_view registerID);

// "ENDPOINT_SECONDS".
std::string ForcedRegisterID(std::string_view endpoint, std::chrono::system_clock::time_point now);

}  // namespace fendrel::handler

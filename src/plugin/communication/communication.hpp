#pragma once

// The plug-in's one way of calling a platform web endpoint. A call tries up
// to three routes in turn and returns the first usable answer:
//   1. through the proxy the host's request named, when it named one; a
//      failure, or an answer a proxy gives (305, 401, 403, 407, 504), moves on;
//   2. without a configured proxy (the environment's proxy variables still
//      apply); any answer is final, a failure moves on;
//   3. through the user's system proxy, whatever comes of it.
// Every route gets fresh clients and the same request bytes. The answer is
// kept in memory, so the whole call has one overall limit, its routes
// included: webclient::InMemoryFetchTimeout of the configuration.

#include <memory>
#include <string_view>

#include "common/logger/logger.hpp"
#include "common/protocol/message.hpp"
#include "common/webclient/factory.hpp"
#include "common/webclient/http.hpp"
#include "plugin/model/plugin_config.hpp"

namespace fendrel::communication {

class Communication {
 public:
  virtual ~Communication() = default;
  // A response with no error, or an error with at most the last route's
  // response. Only the first value of each header is sent; `proxy` may be null.
  virtual http::Exchange CreateAndExecuteRequest(std::string_view method, std::string_view url,
                                                 std::string_view transaction,
                                                 std::string_view body,
                                                 const protocol::Headers& headers,
                                                 const model::ProxySetting* proxy) = 0;
};

class communication final : public Communication {
 public:
  communication(std::shared_ptr<const model::PluginConfig> config,
                std::shared_ptr<const webclient::ClientFactory> clientFactory,
                std::shared_ptr<logger::Log> log);

  http::Exchange CreateAndExecuteRequest(std::string_view method, std::string_view url,
                                         std::string_view transaction, std::string_view body,
                                         const protocol::Headers& headers,
                                         const model::ProxySetting* proxy) override;

 private:
  std::shared_ptr<const model::PluginConfig> config;
  std::shared_ptr<const webclient::ClientFactory> clientFactory;
  std::shared_ptr<logger::Log> log;
};

// "Basic " and the Base64 of "user:password": the proxy credential of this
// process, formed by the last call whose proxy had both; empty until then.
std::string ProxyCredential();

namespace testing {
// Forgets the proxy credential, as a new process starts without one.
void ResetProxyCredential();
}  // namespace testing

}  // namespace fendrel::communication

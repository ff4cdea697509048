#pragma once

// The client factory: services that build their HTTP client from a
// ClientConfig on first use, send requests once and tell offline failures
// apart. Type 20 gives the TLS service, any other type the basic one.
//
// The module's main header. A request flows:
//   factory.hpp (a service per ClientConfig; a per-host breaker of
//   circuit_breaker.hpp)  ->  client.hpp (the builder: settings to a client,
//   its transport wrapped by tracing.hpp when asked)  ->  http.hpp (Client:
//   overall time limit, redirects)  ->  curl_transport.hpp (one exchange on
//   libcurl, through the proxy proxy.hpp chooses)
// url.hpp parses and resolves the addresses on the way. Two targets:
// fendrel_webclient_settings (client_config.hpp, the settings records the
// configuration file holds) and fendrel_webclient (everything else).

#include <memory>

#include "base/error/error.hpp"
#include "common/webclient/client.hpp"
#include "common/webclient/client_config.hpp"
#include "common/webclient/http.hpp"

namespace fendrel::webclient {

using ClientType = int;
inline constexpr ClientType kTLSClient = 20;

class HTTPClientService {
 public:
  virtual ~HTTPClientService() = default;
  // Builds the client once; later calls do nothing.
  virtual void Create() = 0;
  // Builds the client if needed and sends the request once. Any response is
  // returned as one, whatever its status; a failure comes back through
  // checkOffline, with the response the client gave, if any.
  virtual http::Exchange Do(const http::Request& request) = 0;
  // Replaces the redirect policy of the client, building it first if needed.
  virtual void SetCheckRedirect(http::RedirectPolicy policy) = 0;
};

class ClientService {
 public:
  virtual ~ClientService() = default;
  virtual http::Exchange Do(const http::Request& request) = 0;
};

class HTTPClientFactory {
 public:
  virtual ~HTTPClientFactory() = default;
  virtual std::shared_ptr<HTTPClientService> GetHTTPClient(const ClientConfig& config) = 0;
};

class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  // A service whose every Do asks `factory` for a client service and hands it the request.
  virtual std::shared_ptr<ClientService> GetClientService(
      std::shared_ptr<HTTPClientFactory> factory, const ClientConfig& config) const = 0;
  // A new, unbuilt service holding a copy of `config`.
  virtual std::shared_ptr<HTTPClientService> GetClientServiceByType(
      ClientType type, const ClientConfig& config) const = 0;
};

class ClientFactoryImpl final : public ClientFactory {
 public:
  std::shared_ptr<ClientService> GetClientService(std::shared_ptr<HTTPClientFactory> factory,
                                                  const ClientConfig& config) const override;
  std::shared_ptr<HTTPClientService> GetClientServiceByType(
      ClientType type, const ClientConfig& config) const override;
};

// The builder's settings for a service's ClientConfig.
client::Config ToBuilderConfig(const ClientConfig& config);

// An error that shows a sign of being offline ("timeout", " connection
// refused", " connection was aborted", " no such host", " connection was
// forcibly closed") becomes "ErrClientOffline : <the cause's text>"; any other
// error is returned as it is.
Error checkOffline(Error error);

}  // namespace fendrel::webclient

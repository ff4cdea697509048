/*
 * Sends requests through HTTP clients that are built from a configuration on first use. A service
 * keeps its own copy of the settings; the first call that needs a client converts them, runs the
 * builder and stores the result for later calls. A request passes through its host's circuit
 * breaker when one is enabled, and any error is then classified by checkOffline. The other kind of
 * service holds no client and hands each request to one obtained from a factory.
 */
#include "common/webclient/factory.hpp"

#include <string_view>

#include "common/webclient/circuit_breaker.hpp"

namespace fendrel::webclient {
namespace {

using Builder = std::shared_ptr<http::Client> (*)(const client::Config&, bool);

// The basic and the TLS service differ only in the builder they call.
class LazyClientService : public HTTPClientService {
 public:
  LazyClientService(const ClientConfig& config, Builder builder)
      : config_(config), builder_(builder) {}

  void Create() override {
    // The stored client marks the work as done. If the builder throws, client_ stays empty and the
    // next call tries again.
    if (!client_) client_ = builder_(ToBuilderConfig(config_), false);
  }

  http::Exchange Do(const http::Request& request) override {
    Create();
    const auto breaker = FindCircuitBreaker(request.URL.host);
    // A host with no breaker, or with a disabled one, is called directly. Both paths end in the
    // same check below, so an error from the breaker's path is classified too.
    http::Exchange exchange =
        breaker && breaker->enabled
            ? SendThroughBreaker(request.URL.host, *breaker, [&] { return client_->Do(request); })
            : client_->Do(request);
    if (exchange.error) exchange.error = checkOffline(std::move(*exchange.error));
    return exchange;
  }

  void SetCheckRedirect(http::RedirectPolicy policy) override {
    Create();
    // The policy lasts as long as the service, since Create never replaces an existing client. An
    // empty policy makes Client::Do fall back to DefaultRedirectPolicy.
    client_->CheckRedirect = std::move(policy);
  }

 private:
  ClientConfig config_;
  Builder builder_;
  std::shared_ptr<http::Client> client_;
};

class httpClientServiceImpl final : public LazyClientService {
 public:
  explicit httpClientServiceImpl(const ClientConfig& config)
      : LazyClientService(config, client::Basic) {}
};

class tlsClientService final : public LazyClientService {
 public:
  explicit tlsClientService(const ClientConfig& config) : LazyClientService(config, client::TLS) {}
};

class clientServiceImpl final : public ClientService {
 public:
  clientServiceImpl(std::shared_ptr<HTTPClientFactory> factory, const ClientConfig& config)
      : factory_(std::move(factory)), config_(config) {}

  http::Exchange Do(const http::Request& request) override {
    return factory_->GetHTTPClient(config_)->Do(request);
  }

 private:
  std::shared_ptr<HTTPClientFactory> factory_;
  ClientConfig config_;
};

}  // namespace

std::shared_ptr<ClientService> ClientFactoryImpl::GetClientService(
    std::shared_ptr<HTTPClientFactory> factory, const ClientConfig& config) const {
  return std::make_shared<clientServiceImpl>(std::move(factory), config);
}

std::shared_ptr<HTTPClientService> ClientFactoryImpl::GetClientServiceByType(
    ClientType type, const ClientConfig& config) const {
  if (type == kTLSClient) return std::make_shared<tlsClientService>(config);
  return std::make_shared<httpClientServiceImpl>(config);
}

client::Config ToBuilderConfig(const ClientConfig& config) {
  client::Config out;
  out.TimeoutMinute = config.TimeoutMinute;
  out.TimeoutMillisecond = config.TimeoutMillisecond;
  out.MaxIdleConns = config.MaxIdleConns;
  out.MaxIdleConnsPerHost = config.MaxIdleConnsPerHost;
  // Fixed at zero whatever the configuration holds.
  out.MaxConnsPerHost = 0;
  out.IdleConnTimeoutMinute = config.IdleConnTimeoutMinute;
  out.DialTimeoutSecond = config.DialTimeoutSecond;
  out.DialKeepAliveSecond = config.DialKeepAliveSecond;
  out.TLSHandshakeTimeoutSecond = config.TLSHandshakeTimeoutSecond;
  out.StallTimeoutSecond = config.StallTimeoutSecond;
  out.ExpectContinueTimeoutSecond = config.ExpectContinueTimeoutSecond;
  out.Proxy = {config.ProxySetting.IP, config.ProxySetting.Port, config.ProxySetting.UserName,
               config.ProxySetting.Password, config.ProxySetting.Protocol};
  out.UseIEProxy = config.UseIEProxy;
  out.ValidateSSLCertificate = config.ValidateSSLCertificate;
  if (config.TracingConfig) {
    // A copy of its own, so the builder's settings do not depend on how long `config` lives.
    out.TracingConfig = std::make_shared<const tracing::Config>(*config.TracingConfig);
  }
  return out;
}

Error checkOffline(Error error) {
  static constexpr std::string_view kMarkers =
      "timeout, connection refused, connection was aborted, no such host, connection was forcibly "
      "closed";
  // Taken before `error` is moved into the new Error as its cause.
  const std::string cause = error.Text();
  std::string_view rest = kMarkers;
  // One marker per round, in list order; after the last one `rest` becomes empty and ends the
  // loop. "connect: connection refused" matches " connection refused" through the blank after the
  // colon.
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view marker = rest.substr(0, comma);  // not trimmed: the blank is part of it
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (cause.find(marker) != std::string::npos) {
      return Error("ErrClientOffline : " + cause, std::move(error));
    }
  }
  return error;
}

}  // namespace fendrel::webclient

/*
 * Builds HTTP clients from a Config. Basic and TLS both fill their settings through Transport, and
 * Build wraps a libcurl transport made from them in a client with an overall time limit and, where
 * it applies, tracing. The proxy is settled in two steps: ChooseProxy picks the source once, while
 * the client is built, and ProxyFunction turns that choice into a function the transport asks on
 * each exchange.
 */
#include "common/webclient/client.hpp"

#include <fmt/format.h>

#include <chrono>

#include "common/logger/logger.hpp"
#include "common/webclient/curl_transport.hpp"
#include "common/webclient/tracing.hpp"
#include "platform/system_proxy.hpp"

namespace fendrel::client {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// A connection that delivers nothing for five minutes is dead, not slow.
constexpr seconds kDefaultStallTimeout{300};

// Zeros are copied as they are, since the transport applies a limit only when it is above zero.
// The stall limit alone is replaced, so it is never zero. Certificate checks and session caching
// are left for TLS to set.
http::TransportSettings Transport(const Config& config, bool without_proxy) {
  http::TransportSettings settings;
  settings.DialTimeout = seconds(config.DialTimeoutSecond);
  settings.KeepAlive = seconds(config.DialKeepAliveSecond);
  settings.MaxIdleConns = config.MaxIdleConns;
  settings.MaxIdleConnsPerHost = config.MaxIdleConnsPerHost;
  settings.IdleConnTimeout = minutes(config.IdleConnTimeoutMinute);
  settings.TLSHandshakeTimeout = seconds(config.TLSHandshakeTimeoutSecond);
  settings.ExpectContinueTimeout = seconds(config.ExpectContinueTimeoutSecond);
  settings.StallTimeout = StallTimeout(config.StallTimeoutSecond);
  settings.Proxy = ProxyFunction(ChooseProxy(config, without_proxy));
  return settings;
}

std::shared_ptr<http::Client> Build(const Config& config, http::TransportSettings settings) {
  auto client = std::make_shared<http::Client>(http::NewCurlTransport(std::move(settings)));
  client->Timeout = webclient::OverallTimeout(config.TimeoutMillisecond, config.TimeoutMinute);
  // A tracing setup that yields no client falls back to the plain one.
  auto traced = tracing::HTTPClient(config.TracingConfig.get(), client);
  return traced ? *traced : client;
}

}  // namespace

// The order of the tests is the precedence. The system proxy wins even over without_proxy: with
// both set, the source is kSystem.
ProxyChoice ChooseProxy(const Config& config, bool without_proxy) {
  if (config.UseIEProxy) return {ProxySource::kSystem, {}};
  if (without_proxy) return {ProxySource::kNone, {}};
  const Proxy& proxy = config.Proxy;
  if (proxy.Address.empty()) return {ProxySource::kEnvironment, {}};
  auto url = http::ParseURL(fmt::format("{}://{}:{}", proxy.Protocol, proxy.Address, proxy.Port));
  if (!url) return {ProxySource::kEnvironment, {}};
  // The user information always goes with the URL, empty or not.
  return {ProxySource::kConfigured, {url->text, std::pair{proxy.UserName, proxy.Password}}};
}

// The function returned has three answers: an error fails the exchange, an empty optional means a
// direct connection, and a target names the proxy to use.
http::ProxyFunc ProxyFunction(const ProxyChoice& choice, http::EnvironmentLookup lookup) {
  using Chosen = Result<std::optional<http::ProxyTarget>>;
  switch (choice.source) {
    case ProxySource::kSystem:
      return [](const http::URL& url) -> Chosen {
        auto proxy = platform::SystemProxyForURL(url.text);
        if (!proxy) {
          // Discovery decides between a proxy and none; when it cannot tell,
          // none is the answer that may still work.
          logger::Get()->Warn("", "System proxy discovery failed for {}, connecting directly: {}",
                              url.Redacted(), proxy.error());
          return std::optional<http::ProxyTarget>{};
        }
        if (!*proxy) return std::optional<http::ProxyTarget>{};
        return std::optional<http::ProxyTarget>(http::ProxyTarget{**proxy, std::nullopt});
      };
    case ProxySource::kNone:
      return [](const http::URL&) -> Chosen { return std::optional<http::ProxyTarget>{}; };
    case ProxySource::kConfigured:
      // The target is copied into the function, which may outlive the choice.
      return [target = choice.configured](const http::URL&) -> Chosen {
        return std::optional<http::ProxyTarget>(target);
      };
    case ProxySource::kEnvironment:
      break;
  }
  return [lookup = std::move(lookup)](const http::URL& url) -> Chosen {
    auto proxy = http::EnvironmentProxy(url, lookup);
    // Unlike a failed system discovery, an error here fails the exchange, and the transport
    // reports it as a proxy failure.
    if (!proxy) return Fail(proxy.error());
    if (!*proxy) return std::optional<http::ProxyTarget>{};
    return std::optional<http::ProxyTarget>(http::ProxyTarget{**proxy, std::nullopt});
  };
}

std::chrono::seconds StallTimeout(std::int32_t configured) {
  // 45 stays 45 seconds; 0 and -1 both give 300.
  return configured > 0 ? seconds(configured) : kDefaultStallTimeout;
}

std::shared_ptr<http::Client> Basic(const Config& config, bool without_proxy) {
  return Build(config, Transport(config, without_proxy));
}

std::shared_ptr<http::Client> TLS(const Config& config, bool without_proxy) {
  auto settings = Transport(config, without_proxy);
  // Set even when false: an empty VerifyCertificate leaves libcurl's own defaults in force, as
  // Basic does.
  settings.VerifyCertificate = config.ValidateSSLCertificate;
  settings.SessionCache = true;
  return Build(config, std::move(settings));
}

}  // namespace fendrel::client

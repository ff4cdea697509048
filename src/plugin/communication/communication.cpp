#include "plugin/communication/communication.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/text/ascii.hpp"
#include "base/text/base64.hpp"
#include "common/json/record.hpp"

namespace fendrel::communication {
namespace {

// The proxy credential is the process's, shared by every call; each call
// makes its own clients.
struct Credential {
  std::mutex mutex;
  std::string value;
};

Credential& ProcessCredential() {
  static Credential credential;
  return credential;
}

// A route left less than this could not even connect; the limit's own
// timer may also end a route a moment before the call's deadline.
constexpr std::chrono::milliseconds kLeastForARoute{50};

bool IsProxyFailureStatus(int status) {
  return status == 305 || status == 401 || status == 403 || status == 407 || status == 504;
}

Result<http::Request> BuildRequest(std::string_view method, std::string_view url,
                                   std::string_view body, const protocol::Headers& headers) {
  auto request = http::NewRequest(method, url, std::string(body));
  if (!request) return request;
  for (const auto& [name, values] : headers) {
    if (values.empty()) continue;
    request->Header.Add(protocol::CanonicalHeaderKey(name), values.front());
  }
  request->Header.Add(protocol::CanonicalHeaderKey(protocol::kHeaderAgentOS), "windows");
  return request;
}

// The method, the URL and the headers, with the proxy credential masked.
std::string Describe(const http::Request& request) {
  std::string out = request.Method + " " + request.URL.Redacted() + " map[";
  bool first = true;
  for (const auto& field : request.Header.fields()) {
    if (!first) out += ' ';
    first = false;
    const bool secret = text::EqualFold(field.name, protocol::kHeaderProxyAuthorization);
    out += field.name + ":[" + (secret ? std::string("***") : field.value) + "]";
  }
  return out + "]";
}

// The client settings of the plug-in's configuration: its limits and
// connection counts; never its proxy or tracing, which each route sets.
webclient::ClientConfig ClientSettings(const model::PluginConfig& config) {
  webclient::ClientConfig settings = config.WebClientConfig.value_or(webclient::ClientConfig{});
  settings.UseIEProxy = false;
  settings.ProxySetting = {};
  settings.TracingConfig.reset();
  settings.ValidateSSLCertificate = config.ValidateSSLCertificate;
  return settings;
}

// The client settings of the routes a call may take, in the order it takes
// them: through the request's proxy (when it names one), direct, through the
// system's proxy.
struct Routes {
  webclient::ClientConfig withProxy;
  webclient::ClientConfig direct;
  webclient::ClientConfig systemProxy;
};

// The routes, logged as made; a proxy's credential becomes the process's.
Routes MakeRoutes(logger::Log& log, std::string_view transaction, const model::PluginConfig& config,
                  const model::ProxySetting& proxy) {
  Routes routes{.direct = ClientSettings(config)};
  log.Debug(transaction, "Without Proxy => Initialize HTTP client. Config: {}",
            json::DescribeRecord(routes.direct));
  routes.withProxy = routes.direct;
  if (!proxy.IP.empty()) {
    routes.withProxy.ProxySetting = proxy;
    log.Debug(transaction, "{} With Proxy => Initialize HTTP client. Config: {}", transaction,
              proxy.IP);
    if (!proxy.UserName.empty() && !proxy.Password.empty()) {
      Credential& credential = ProcessCredential();
      std::lock_guard lock(credential.mutex);
      credential.value = "Basic " + text::Base64(proxy.UserName + ":" + proxy.Password);
    }
  }
  routes.systemProxy = routes.direct;
  routes.systemProxy.UseIEProxy = true;
  log.Debug(transaction, "With IE Proxy => Initialize HTTP client. Config: {}",
            json::DescribeRecord(routes.systemProxy));
  return routes;
}

}  // namespace

communication::communication(std::shared_ptr<const model::PluginConfig> config_,
                             std::shared_ptr<const webclient::ClientFactory> clientFactory_,
                             std::shared_ptr<logger::Log> log_)
    : config(std::move(config_)), clientFactory(std::move(clientFactory_)), log(std::move(log_)) {}

http::Exchange communication::CreateAndExecuteRequest(std::string_view method, std::string_view url,
                                                      std::string_view transaction,
                                                      std::string_view body,
                                                      const protocol::Headers& headers,
                                                      const model::ProxySetting* proxy_setting) {
  auto request = BuildRequest(method, url, body, headers);
  if (!request) {
    return {std::nullopt, MakeError("CreateRequest-1 Failed url {} err: {}", url, request.error())};
  }

  // The answer is kept in memory: the whole call, its later routes included,
  // ends by the configured limit or, without one, by the default.
  const auto deadline =
      http::Clock::now() + webclient::InMemoryFetchTimeout(config->WebClientConfig);
  const auto timeLeft = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - http::Clock::now());
  };
  // A route's client, made as it is used, with the time the call has left.
  const auto clientFor = [&](webclient::ClientConfig route) {
    route.TimeoutMinute = 0;
    route.TimeoutMillisecond =
        static_cast<std::int32_t>(std::max<std::int64_t>(timeLeft().count(), 1));
    return clientFactory->GetClientServiceByType(webclient::kTLSClient, route);
  };
  const model::ProxySetting proxy = proxy_setting ? *proxy_setting : model::ProxySetting{};
  const Routes routes = MakeRoutes(*log, transaction, *config, proxy);

  if (!proxy.IP.empty()) {
    request->Header.Add(protocol::kHeaderProxyAuthorization, ProxyCredential());
    log->Debug(transaction, "Request With-Proxy: {} => {}", Describe(*request), url);
    http::Exchange through_proxy = clientFor(routes.withProxy)->Do(*request);
    if (through_proxy.response && !IsProxyFailureStatus(through_proxy.response->StatusCode) &&
        !through_proxy.error) {
      return through_proxy;
    }
    // No time left for another route: this failure is the call's.
    if (through_proxy.error && timeLeft() < kLeastForARoute) return through_proxy;
    // A response given up on is dropped here: its body was read to the end already.
    log->Debug(transaction, "Request with proxy failed with error: {}", through_proxy.error);
    request = BuildRequest(method, url, body, headers);
    if (!request) {
      return {std::nullopt,
              MakeError("CreateRequest-2 Failed url {} err: {}", url, request.error())};
    }
  }

  log->Debug(transaction, "Request Without-Proxy: {} => {}", Describe(*request), url);
  http::Exchange direct = clientFor(routes.direct)->Do(*request);
  if (!direct.error || timeLeft() < kLeastForARoute) return direct;

  log->Debug(transaction, "Request with IE-Proxy: {} => {}", Describe(*request), url);
  auto last = BuildRequest(method, url, body, headers);
  if (!last) {
    return {std::nullopt, MakeError("CreateRequest-3 Failed url {} err: {}", url, last.error())};
  }
  return clientFor(routes.systemProxy)->Do(*last);
}

std::string ProxyCredential() {
  Credential& credential = ProcessCredential();
  std::lock_guard lock(credential.mutex);
  return credential.value;
}

void testing::ResetProxyCredential() {
  Credential& credential = ProcessCredential();
  std::lock_guard lock(credential.mutex);
  credential.value.clear();
}

}  // namespace fendrel::communication

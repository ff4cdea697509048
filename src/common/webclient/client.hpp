#pragma once

// The client builder: settings in, a ready HTTP client out. Basic leaves TLS
// at the library's defaults; TLS verifies the server's certificate exactly
// when asked to and resumes TLS sessions.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/webclient/client_config.hpp"
#include "common/webclient/http.hpp"
#include "common/webclient/proxy.hpp"

namespace fendrel::client {

struct Proxy {
  std::string Address;  // empty: no configured proxy
  std::int32_t Port = 0;
  std::string UserName;
  std::string Password;
  std::string Protocol;  // URL scheme of the proxy
};

// Units as in webclient::ClientConfig; zero leaves the library's default.
struct Config {
  // The overall limit of an exchange: the earlier of the two that are positive.
  std::int32_t TimeoutMinute = 0;
  std::int32_t TimeoutMillisecond = 0;
  std::int32_t MaxIdleConns = 0;
  std::int32_t MaxIdleConnsPerHost = 0;
  std::int32_t MaxConnsPerHost = 0;  // carried, never applied
  std::int32_t IdleConnTimeoutMinute = 0;
  std::int32_t DialTimeoutSecond = 0;
  std::int32_t DialKeepAliveSecond = 0;
  std::int32_t TLSHandshakeTimeoutSecond = 0;
  std::int32_t ExpectContinueTimeoutSecond = 0;
  // How long an exchange may go without a byte moving; not positive: 300 s.
  std::int32_t StallTimeoutSecond = 0;
  client::Proxy Proxy;
  bool UseIEProxy = false;
  bool ValidateSSLCertificate = false;
  std::shared_ptr<const tracing::Config> TracingConfig;  // shared with the settings it came from
  // The overall limit, in place of the one above, of a download kept in
  // memory (the digest file beside a package); not positive: the one above.
  std::int32_t InMemoryTimeoutMillisecond = 0;
};

// The stall limit of a client whose StallTimeoutSecond is `configured`: that,
// or 300 s when it is not positive.
std::chrono::seconds StallTimeout(std::int32_t configured);

// Where a client's requests find their proxy, in the order of precedence.
enum class ProxySource {
  kSystem,       // the user's Internet settings, per request
  kNone,         // the without-proxy flag
  kConfigured,   // Proxy, as "Protocol://Address:Port" with its user name and password
  kEnvironment,  // HTTP_PROXY, HTTPS_PROXY and NO_PROXY
};

struct ProxyChoice {
  ProxySource source = ProxySource::kEnvironment;
  http::ProxyTarget configured;  // for kConfigured
};

// A configured proxy URL that does not parse (an empty Protocol, say) falls
// back to the environment's.
ProxyChoice ChooseProxy(const Config& config, bool without_proxy);
http::ProxyFunc ProxyFunction(const ProxyChoice& choice,
                              http::EnvironmentLookup lookup = http::ProcessEnvironment);

std::shared_ptr<http::Client> Basic(const Config& config, bool without_proxy);
std::shared_ptr<http::Client> TLS(const Config& config, bool without_proxy);

}  // namespace fendrel::client

#pragma once

// Settings of the plug-in's HTTP clients, as they stand in the configuration
// file under "WebClientConfig"; the JSON keys are the field names. A zero value
// leaves the HTTP library's default.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json/fields.hpp"

namespace fendrel::tracing {

// Request tracing; only Enabled and Type are read.
struct Config {
  std::string Type;  // the one valid value is "xray"
  std::string HostPlatform;
  bool Enabled = false;
  std::string Address;
  std::string ServiceName;
  std::string ServiceVersion;

  static const json::FieldTable<Config>& Fields();
};

}  // namespace fendrel::tracing

namespace fendrel::webclient {

// A proxy: the host sends one per request, the configuration may name one.
struct ProxySetting {
  std::string IP;  // host name or address; empty means no configured proxy
  std::int32_t Port = 0;
  std::string UserName;
  std::string Password;
  std::string Protocol;  // URL scheme of the proxy, such as "http"

  static const json::FieldTable<ProxySetting>& Fields();
};

struct ClientConfig {
  std::int32_t MaxIdleConns = 0;
  std::int32_t MaxIdleConnsPerHost = 0;
  std::int32_t IdleConnTimeoutMinute = 0;
  // The overall limit of an exchange: the earlier of the two that are positive.
  std::int32_t TimeoutMinute = 0;
  std::int32_t TimeoutMillisecond = 0;
  std::int32_t DialTimeoutSecond = 0;
  std::int32_t DialKeepAliveSecond = 0;
  std::int32_t TLSHandshakeTimeoutSecond = 0;
  std::int32_t StallTimeoutSecond = 0;  // no byte either way this long ends it; 0: 300
  std::int32_t ExpectContinueTimeoutSecond = 0;
  bool UseIEProxy = false;  // the system proxy; overrides ProxySetting
  webclient::ProxySetting ProxySetting;
  bool ValidateSSLCertificate = false;
  std::optional<tracing::Config> TracingConfig;

  static const json::FieldTable<ClientConfig>& Fields();
};

// The overall limit TimeoutMillisecond and TimeoutMinute give: the earlier of
// those that are positive; zero (no limit) when neither is.
std::chrono::milliseconds OverallTimeout(std::int32_t millisecond, std::int32_t minute);

// A fetch whose body is kept in memory (the published MD5, a digest file, a
// signature) always ends: a server that drips or never ends its body would
// otherwise hold the machine-wide mutex. Without a configured overall limit it
// gets this one. A package download streams to disk and keeps its own limits.
inline constexpr std::chrono::milliseconds kInMemoryFetchTimeout{std::chrono::seconds(120)};
std::chrono::milliseconds InMemoryFetchTimeout(const std::optional<ClientConfig>& config);

}  // namespace fendrel::webclient

/*
 * Maps the web client settings to JSON members and works out their time limits. Each Fields
 * function builds its table on the first call and returns the same one from then on.
 * OverallTimeout merges the two timeout settings into one limit, and InMemoryFetchTimeout builds
 * on it, putting a fixed limit where there would be none.
 */
#include "common/webclient/client_config.hpp"

#include <algorithm>
#include <limits>

#include "common/json/record.hpp"

namespace fendrel {

const json::FieldTable<tracing::Config>& tracing::Config::Fields() {
  // A function-local static is built once even when threads race to the first call, and the
  // reference stays good until the program ends.
  static const json::FieldTable<Config> fields{
      json::Member("Type", &Config::Type),
      json::Member("HostPlatform", &Config::HostPlatform),
      json::Member("Enabled", &Config::Enabled),
      json::Member("Address", &Config::Address),
      json::Member("ServiceName", &Config::ServiceName),
      json::Member("ServiceVersion", &Config::ServiceVersion),
  };
  return fields;
}

const json::FieldTable<webclient::ProxySetting>& webclient::ProxySetting::Fields() {
  static const json::FieldTable<ProxySetting> fields{
      json::Member("IP", &ProxySetting::IP),
      json::Member("Port", &ProxySetting::Port),
      json::Member("UserName", &ProxySetting::UserName),
      json::Member("Password", &ProxySetting::Password),
      json::Member("Protocol", &ProxySetting::Protocol),
  };
  return fields;
}

// A field added to ClientConfig needs a line here too, or the table does not know it. ProxySetting
// and TracingConfig have tables of their own above.
const json::FieldTable<webclient::ClientConfig>& webclient::ClientConfig::Fields() {
  static const json::FieldTable<ClientConfig> fields{
      json::Member("MaxIdleConns", &ClientConfig::MaxIdleConns),
      json::Member("MaxIdleConnsPerHost", &ClientConfig::MaxIdleConnsPerHost),
      json::Member("IdleConnTimeoutMinute", &ClientConfig::IdleConnTimeoutMinute),
      json::Member("TimeoutMinute", &ClientConfig::TimeoutMinute),
      json::Member("TimeoutMillisecond", &ClientConfig::TimeoutMillisecond),
      json::Member("DialTimeoutSecond", &ClientConfig::DialTimeoutSecond),
      json::Member("DialKeepAliveSecond", &ClientConfig::DialKeepAliveSecond),
      json::Member("TLSHandshakeTimeoutSecond", &ClientConfig::TLSHandshakeTimeoutSecond),
      json::Member("StallTimeoutSecond", &ClientConfig::StallTimeoutSecond),
      json::Member("ExpectContinueTimeoutSecond", &ClientConfig::ExpectContinueTimeoutSecond),
      json::Member("UseIEProxy", &ClientConfig::UseIEProxy),
      json::Member("ProxySetting", &ClientConfig::ProxySetting),
      json::Member("ValidateSSLCertificate", &ClientConfig::ValidateSSLCertificate),
      json::Member("TracingConfig", &ClientConfig::TracingConfig),
  };
  return fields;
}

std::chrono::milliseconds webclient::OverallTimeout(std::int32_t millisecond, std::int32_t minute) {
  using std::chrono::milliseconds;
  // Longer is taken as about 24 days: what a 32-bit libcurl option holds, and
  // far from overflowing the clock's deadline.
  constexpr milliseconds kLongest(std::numeric_limits<std::int32_t>::max());
  // Negative values count as zero, that is, as not set.
  const milliseconds by_millisecond(std::max(millisecond, 0));
  // Compared in milliseconds: 35791 minutes are 2147460000 ms and pass, while 35792 would be
  // 2147520000 and are cut to 2147483647.
  const milliseconds by_minute =
      std::min<milliseconds>(std::chrono::minutes(std::max(minute, 0)), kLongest);
  // Zero means no limit, so it must not win the minimum: (0, 5) gives 300000 ms, (1500, 1) gives
  // 1500 ms and (0, 0) gives 0.
  if (by_millisecond.count() == 0) return by_minute;
  if (by_minute.count() == 0) return by_millisecond;
  return std::min(by_millisecond, by_minute);
}

std::chrono::milliseconds webclient::InMemoryFetchTimeout(
    const std::optional<ClientConfig>& config) {
  const auto configured = config ? OverallTimeout(config->TimeoutMillisecond, config->TimeoutMinute)
                                 : std::chrono::milliseconds(0);
  // Without a config, or with both timeouts at zero or below, the result is 120 seconds.
  return configured.count() > 0 ? configured : kInMemoryFetchTimeout;
}

}  // namespace fendrel

#pragma once

// The proxy rule of a Windows user's Internet settings (the values ProxyEnable,
// ProxyServer and ProxyOverride), applied to one URL. Pure text logic: the
// stand-in machine reads the values from its registry and asks this.

#include <optional>
#include <string>
#include <string_view>

namespace fendrel::platform {

struct InternetSettings {
  bool proxy_enable = false;
  // "host:port" for every scheme, or "scheme=host:port" entries separated by ';'.
  std::string proxy_server;
  // Hosts that bypass the proxy, separated by ';': '*' matches any run of
  // characters, "<local>" matches host names without a dot.
  std::string proxy_override;
};

// The proxy URL ("http://host:port") that the settings select for `url`, or
// nullopt when the request goes direct.
std::optional<std::string> SelectProxy(const InternetSettings& settings, std::string_view url);

}  // namespace fendrel::platform

#pragma once

// Which proxy a request goes through: the target handed to the transport, and
// the process environment's proxy computed the conventional way.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/error/error.hpp"
#include "common/webclient/url.hpp"

namespace fendrel::http {

struct ProxyTarget {
  std::string url;  // "scheme://host:port", possibly with user information in it
  // User name and password given beside the URL; empty ones are still sent.
  std::optional<std::pair<std::string, std::string>> credentials;

  friend bool operator==(const ProxyTarget&, const ProxyTarget&) = default;
};

// The proxy for a request URL; nullopt: connect directly.
using ProxyFunc = std::function<Result<std::optional<ProxyTarget>>(const URL& url)>;

// Reads an environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> ProcessEnvironment(const char* name);

// The proxy the environment names for `url`: HTTPS_PROXY (or https_proxy) for
// https, HTTP_PROXY (or http_proxy) for http; a value without a scheme is an
// http proxy. NO_PROXY (or no_proxy) lists, separated by commas, hosts that go
// direct: "*" for all, "host" for the host and its subdomains, ".domain" for
// subdomains only, either with ":port" for that port alone. An empty variable
// counts as unset; a value that is no URL is an error.
Result<std::optional<std::string>> EnvironmentProxy(const URL& url,
                                                    const EnvironmentLookup& lookup);

}  // namespace fendrel::http

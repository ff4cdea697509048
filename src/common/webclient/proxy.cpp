/*
 * Picks the proxy for a request URL from environment variables read through the
 * `EnvironmentLookup` passed in. `EnvironmentProxy` first finds a proxy value for the URL's
 * scheme, then drops it if a NO_PROXY entry covers the host and port, and only then parses it. A
 * malformed proxy value is therefore no error for a host that goes direct. Nothing is cached, so
 * each call reads the variables again.
 */
#include "common/webclient/proxy.hpp"

#include <cstdlib>
#include <string_view>

#include "base/text/ascii.hpp"

namespace fendrel::http {
namespace {

// An empty value counts as unset, so an empty HTTPS_PROXY still lets https_proxy be tried.
std::optional<std::string> FirstSet(const EnvironmentLookup& lookup, const char* upper,
                                    const char* lower) {
  for (const char* name : {upper, lower}) {
    if (auto value = lookup(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

// One NO_PROXY entry against the request's host (lower case) and port.
bool Bypasses(std::string_view entry, const std::string& host, int port) {
  // Zero means that the entry names no port and so applies to all ports.
  std::string pattern(entry);
  int entry_port = 0;
  // "host:port", "[v6]:port" and a bare IPv6 address ("::1") are told apart
  // by the last colon and the brackets.
  if (!pattern.empty() && pattern.front() == '[') {
    const auto close = pattern.find(']');
    if (close == std::string::npos) return false;
    // For "[::1]:443" the bracket closes at index 4 and the port is read from index 6. It must be
    // read before `pattern` is cut down to "::1".
    if (close + 1 < pattern.size() && pattern[close + 1] == ':') {
      entry_port = std::atoi(pattern.c_str() + close + 2);
    }
    pattern = pattern.substr(1, close - 1);
  } else if (const auto colon = pattern.rfind(':');
             colon != std::string::npos && pattern.find(':') == colon) {
    entry_port = std::atoi(pattern.c_str() + colon + 1);
    pattern.resize(colon);
  }
  if (entry_port != 0 && entry_port != port) return false;
  // "*.example.com" becomes ".example.com", which matches "a.example.com" but not "example.com"
  // itself.
  if (pattern.starts_with("*.")) pattern.erase(0, 1);
  if (pattern.starts_with(".")) return host.ends_with(pattern);
  // The added dot keeps "example.com" from matching "badexample.com".
  return host == pattern || host.ends_with("." + pattern);
}

bool NoProxyFor(const std::string& no_proxy, const URL& url) {
  const std::string host = text::AsciiLower(url.host);
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string entry = text::AsciiLower(text::Trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    // Skips gaps such as "a,,b". An empty pattern would match a host that ends in a dot.
    if (entry.empty()) continue;
    if (entry == "*" || Bypasses(entry, host, url.port)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> ProcessEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::optional<std::string>> EnvironmentProxy(const URL& url,
                                                    const EnvironmentLookup& lookup) {
  std::optional<std::string> proxy;
  if (url.scheme == "https") {
    proxy = FirstSet(lookup, "HTTPS_PROXY", "https_proxy");
  } else if (url.scheme == "http") {
    proxy = FirstSet(lookup, "HTTP_PROXY", "http_proxy");
  }
  if (!proxy) return std::optional<std::string>{};
  if (auto no_proxy = FirstSet(lookup, "NO_PROXY", "no_proxy");
      no_proxy && NoProxyFor(*no_proxy, url)) {
    return std::optional<std::string>{};
  }
  if (proxy->find("://") == std::string::npos) *proxy = "http://" + *proxy;
  auto parsed = ParseURL(*proxy);
  if (!parsed) return Fail(WrapError(parsed.error(), "invalid proxy address: {}", parsed.error()));
  return std::optional<std::string>(parsed->text);
}

}  // namespace fendrel::http

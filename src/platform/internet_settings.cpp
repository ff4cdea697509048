#include "platform/internet_settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "base/text/ascii.hpp"

namespace fendrel::platform {
namespace {

constexpr auto npos = std::string_view::npos;

std::string_view Trim(std::string_view text) {
  return text::Trim(text, " \t\r\n");
}

// The trimmed, non-blank items of a ';'-separated list.
std::vector<std::string_view> SplitList(std::string_view text) {
  std::vector<std::string_view> items;
  while (true) {
    const auto semi = text.find(';');
    if (const auto item = Trim(text.substr(0, semi)); !item.empty()) items.push_back(item);
    if (semi == npos) return items;
    text.remove_prefix(semi + 1);
  }
}

struct SchemeAndRest {
  std::optional<std::string_view> scheme;  // nullopt when the text has no "://"
  std::string_view rest;
};

SchemeAndRest SplitScheme(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == npos) return {std::nullopt, text};
  return {text.substr(0, sep), text.substr(sep + 3)};
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): bounded by `end`
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || ptr != end || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

struct HostPort {
  std::string_view host;  // without the brackets of an IPv6 literal
  std::string_view port;  // empty when absent
};

// "host", "host:port", "[v6]" or "[v6]:port". More than one ':' outside brackets is
// unreadable: without brackets an IPv6 literal cannot be told from its port.
std::optional<HostPort> SplitHostPort(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == npos) return std::nullopt;
    const auto after = text.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    return HostPort{text.substr(1, close - 1), after.empty() ? after : after.substr(1)};
  }
  const auto colon = text.find(':');
  if (colon != text.rfind(':')) return std::nullopt;
  if (colon == npos) return HostPort{text, {}};
  return HostPort{text.substr(0, colon), text.substr(colon + 1)};
}

struct Target {
  std::string_view scheme;  // "http" or "https"
  std::string_view host;
  std::uint16_t port = 0;  // the scheme's default when the URL names none
};

std::optional<Target> ReadUrl(std::string_view url) {
  const auto [scheme, rest] = SplitScheme(url);
  Target target;
  if (scheme && text::EqualFold(*scheme, "http")) {
    target = {"http", {}, 80};
  } else if (scheme && text::EqualFold(*scheme, "https")) {
    target = {"https", {}, 443};
  } else {
    return std::nullopt;
  }
  // '\' ends the host as '/' does, so "http://a\@b/" is decided for host a, the host a
  // browser would actually contact.
  auto authority = rest.substr(0, rest.find_first_of("/\\?#"));
  if (const auto at = authority.rfind('@'); at != npos) authority.remove_prefix(at + 1);
  const auto parts = SplitHostPort(authority);
  if (!parts || parts->host.empty()) return std::nullopt;
  target.host = parts->host;
  if (!parts->port.empty()) {
    const auto port = ParsePort(parts->port);
    if (!port) return std::nullopt;
    target.port = *port;
  }
  return target;
}

// The proxy_server text that applies to `scheme`: all of it in single form, or that
// scheme's entry in list form.
std::optional<std::string_view> ServerFor(std::string_view server, std::string_view scheme) {
  const auto entries = SplitList(server);
  const bool list_form =
      std::ranges::any_of(entries, [](std::string_view entry) { return entry.contains('='); });
  if (!list_form) {
    if (entries.empty()) return std::nullopt;
    return entries.front();
  }
  for (const auto entry : entries) {
    const auto eq = entry.find('=');
    if (eq != npos && text::EqualFold(Trim(entry.substr(0, eq)), scheme)) {
      return Trim(entry.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// "[http://]host[:port][/]" as the URL to connect to; nullopt when it cannot be read.
std::optional<std::string> ProxyUrl(std::string_view server) {
  auto [scheme, rest] = SplitScheme(server);
  if (scheme && !text::EqualFold(*scheme, "http")) return std::nullopt;
  if (rest.ends_with('/')) rest.remove_suffix(1);
  const auto parts = SplitHostPort(rest);
  if (!parts || parts->host.empty()) return std::nullopt;
  std::uint16_t port = 80;
  if (!parts->port.empty()) {
    const auto parsed = ParsePort(parts->port);
    if (!parsed) return std::nullopt;
    port = *parsed;
  }
  std::string host(parts->host);
  if (host.contains(':')) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port);
}

// Whether one proxy_override entry sends the request to `target` direct.
bool Bypasses(std::string_view entry, const Target& target) {
  if (text::EqualFold(entry, "<local>")) {
    // IPv6 literals have no dot either, but they are addresses, not local names.
    return !target.host.contains('.') && !target.host.contains(':');
  }
  const auto [scheme, rest] = SplitScheme(entry);
  if (scheme && !text::EqualFold(*scheme, target.scheme)) return false;
  // Unlike in a URL, a bare IPv6 literal here ("::1", "fe80::*") is read as a host pattern.
  const auto parts = SplitHostPort(rest).value_or(HostPort{rest, {}});
  if (!parts.port.empty() && ParsePort(parts.port) != target.port) return false;
  return text::WildcardMatchFold(parts.host, target.host);
}

}  // namespace

std::optional<std::string> SelectProxy(const InternetSettings& settings, std::string_view url) {
  if (!settings.proxy_enable) return std::nullopt;
  const auto target = ReadUrl(url);
  if (!target) return std::nullopt;
  const auto server = ServerFor(settings.proxy_server, target->scheme);
  if (!server) return std::nullopt;
  for (const auto entry : SplitList(settings.proxy_override)) {
    if (Bypasses(entry, *target)) return std::nullopt;
  }
  return ProxyUrl(*server);
}

}  // namespace fendrel::platform

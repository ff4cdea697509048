#pragma once

// Absolute http(s) URLs as the clients need them: parsed, resolved against a
// base (redirects), and split into the parts proxies and error texts use.

#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace fendrel::http {

struct URL {
  std::string text;    // normalised absolute form
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6
  int port = 0;        // explicit, or the scheme's default (80, 443); 0 when unknown
  std::string path;    // decoded, "/" at least
  std::string user;    // user information, empty when absent
  std::string password;

  // "host:port", with brackets around an IPv6 host.
  std::string HostPort() const;
  // The text with the password replaced by "***", for messages.
  std::string Redacted() const;
};

// Parses an absolute URL (a scheme and a host); the error reads
// `parse "TEXT": WHY`.
Result<URL> ParseURL(std::string_view text);

// Resolves `reference` (absolute or relative, as a Location header gives it)
// against `base`.
Result<URL> ResolveURL(const URL& base, std::string_view reference);

}  // namespace fendrel::http

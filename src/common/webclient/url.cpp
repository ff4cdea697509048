/*
 * Parses and resolves URLs with libcurl's URL API and copies the parts into a plain `URL`.
 * `ParseURL` and `ResolveURL` each load a handle of their own and pass it to `Describe`, which
 * checks scheme and host and fills the fields. Failures go through `ParseError`, which masks user
 * information before the text enters a message.
 */
#include "common/webclient/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "base/text/ascii.hpp"

namespace fendrel::http {
namespace {

struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// A part that is absent or cannot be read gives an empty string, which `Describe` relies on for
// its checks. libcurl allocates the value, so it is copied and then released with `curl_free`.
std::string Part(CURLU* handle, CURLUPart part, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

// The text with any user information between "://" and the host replaced,
// so that a password never reaches a message.
std::string WithoutUserInfo(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  const auto authority = scheme_end + 3;
  const auto authority_end = text.find_first_of("/?#", authority);
  const auto at = text.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(text);
  return std::string(text.substr(0, authority)) + "***" + std::string(text.substr(at));
}

Error ParseError(std::string_view text, std::string_view why) {
  return MakeError("parse \"{}\": {}", WithoutUserInfo(text), why);
}

Result<URL> Describe(CURLU* handle, std::string_view original) {
  URL url;
  url.scheme = text::AsciiLower(Part(handle, CURLUPART_SCHEME));
  url.host = Part(handle, CURLUPART_HOST);
  if (url.scheme.empty()) return Fail(ParseError(original, "missing protocol scheme"));
  if (url.host.empty()) return Fail(ParseError(original, "missing host"));
  // "[::1]" is stored as "::1"; `HostPort` puts the brackets back.
  if (url.host.size() > 2 && url.host.front() == '[' && url.host.back() == ']') {
    url.host = url.host.substr(1, url.host.size() - 2);
  }
  // The flag makes libcurl supply the scheme's default, 443 for https, when the URL names no port.
  // With no known default the part is empty and the port stays 0.
  const std::string port = Part(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  url.port = port.empty() ? 0 : std::stoi(port);
  url.path = Part(handle, CURLUPART_PATH, CURLU_URLDECODE);
  url.user = Part(handle, CURLUPART_USER, CURLU_URLDECODE);
  url.password = Part(handle, CURLUPART_PASSWORD, CURLU_URLDECODE);
  url.text = Part(handle, CURLUPART_URL);
  return url;
}

}  // namespace

std::string URL::HostPort() const {
  // The port is kept apart from the host, so a colon here means IPv6: "::1" with port 443 gives
  // "[::1]:443".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string URL::Redacted() const {
  if (password.empty()) return text;
  UrlHandle handle(curl_url());
  // Flags of 0 refuse a scheme that libcurl does not support, though `ParseURL` accepts it. The
  // fallback is then built from scheme, host and port, because `text` still holds the password.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_PASSWORD, "***", 0) != CURLUE_OK) {
    return scheme + "://" + HostPort();
  }
  return Part(handle.get(), CURLUPART_URL);
}

Result<URL> ParseURL(std::string_view text) {
  UrlHandle handle(curl_url());
  if (!handle) return Fail(ParseError(text, "out of memory"));
  // libcurl wants a null-terminated string, which a `string_view` does not promise.
  const std::string copy(text);
  // Any scheme parses, as it does for a proxy URL; the transport decides what it speaks.
  const CURLUcode code =
      curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code == CURLUE_BAD_SCHEME || code == CURLUE_NO_SCHEME) {
    return Fail(ParseError(text, "missing protocol scheme"));
  }
  if (code != CURLUE_OK) return Fail(ParseError(text, curl_url_strerror(code)));
  return Describe(handle.get(), text);
}

Result<URL> ResolveURL(const URL& base, std::string_view reference) {
  UrlHandle handle(curl_url());
  if (!handle) return Fail(ParseError(reference, "out of memory"));
  const std::string copy(reference);
  CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, base.text.c_str(), 0);
  if (code == CURLUE_OK) {
    code = curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  if (code != CURLUE_OK) return Fail(ParseError(reference, curl_url_strerror(code)));
  return Describe(handle.get(), reference);
}

}  // namespace fendrel::http

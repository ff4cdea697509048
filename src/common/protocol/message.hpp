#pragma once

// The records of the plug-in's one-request, one-response exchange with the host.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"

namespace fendrel::protocol {

using HeaderKey = std::string;
using Parameters = std::map<std::string, std::vector<std::string>>;
using ResponseStatus = int;

// Header values by name. Names compare exactly, so request headers are looked
// up by their canonical form ("X-Request-Id").
class Headers : public std::map<HeaderKey, std::vector<std::string>> {
 public:
  // The first value under `key`, or empty text.
  std::string GetKeyValue(std::string_view key) const;
  // Every value under `key`, empty when absent.
  std::vector<std::string> GetKeyValues(std::string_view key) const;
  void SetKeyValue(std::string_view key, std::string value);
  void SetKeyValues(std::string_view key, std::vector<std::string> values);
};

// "x-request-id" -> "X-Request-Id": upper case at the start and after each
// hyphen, lower case elsewhere. A name holding a space or a byte not allowed in
// a header name is left as it is.
std::string CanonicalHeaderKey(std::string_view name);

inline constexpr char kHeaderRequestID[] = "X-Request-Id";
inline constexpr char kHeaderAgentServiceURL[] = "Orvanta-Platform-Agent-Service-Url";
inline constexpr char kHeaderRegistrationToken[] = "Orvanta-Platform-Registration-Token";
inline constexpr char kHeaderProxySetting[] = "Orvanta-Platform-Proxy-Setting";
inline constexpr char kHeaderPrivateEndpoint[] = "Private-Endpoint";
inline constexpr char kHeaderContentType[] = "Content-Type";
inline constexpr char kHeaderBrokerPath[] = "Orvanta-Plugin-Broker-Path";
inline constexpr char kHeaderPluginPath[] = "Orvanta-Plugin-Path";
inline constexpr char kHeaderPersistData[] = "Orvanta-Plugin-Persist-Data";
inline constexpr char kHeaderForceSend[] = "Orvanta-Plugin-Force-Send";
inline constexpr char kHeaderPlatformMessage[] = "Orvanta-Platform-Message";
inline constexpr char kHeaderPluginErrorCode[] = "Orvanta-Plugin-Error-Code";
inline constexpr char kHeaderAgentOS[] = "Orvanta-Agent-OS";
inline constexpr char kHeaderProxyAuthorization[] = "Proxy-Authorization";
inline constexpr char kHeaderUserAgent[] = "User-Agent";

struct Response {
  protocol::Headers Headers;        // written with their names exactly as they are
  std::optional<std::string> Body;  // none: no body
  ResponseStatus Status = 0;
  std::string TransactionID;  // written as "X-Request-Id"

  // Turns the response into an error report: the status, the error code header
  // and, for an error, its detailed text as a plain-text body, followed by the
  // previous body in Base64 when there was one.
  void SetError(ResponseStatus status, const std::optional<Error>& error);
};

struct Request;

// What a route operation gives: a response (or none) and an error (or none).
struct HandleResult {
  std::optional<Response> response;
  std::optional<Error> error;
};
using HandleRoute = std::function<HandleResult(Request&)>;

struct Route {
  std::string Path;  // the exact URL path this route answers
  HandleRoute Handle;
};

struct Request {
  std::string Path;           // the request target as received, query included
  protocol::Headers Headers;  // canonical names, values in arrival order
  std::string Body;
  Parameters Params;                              // created empty, never filled
  const protocol::Route* Route = nullptr;         // the matched route, none when none matched
  std::map<std::string, std::string> PathParams;  // empty for fixed paths
  std::string TransactionID;                      // not filled by the reader
};

}  // namespace fendrel::protocol

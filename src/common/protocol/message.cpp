/*
 * Implements header access by exact name, the canonical spelling of header names, and the
 * conversion of a response into an error report. Setting a header replaces all values held under
 * that name.
 */
#include "common/protocol/message.hpp"

#include "base/text/ascii.hpp"
#include "base/text/base64.hpp"
#include "base/text/http_grammar.hpp"

namespace fendrel::protocol {
std::string Headers::GetKeyValue(std::string_view key) const {
  const auto found = find(std::string(key));
  // An absent key and a key with an empty list look the same to the caller.
  return found == end() || found->second.empty() ? std::string() : found->second.front();
}

std::vector<std::string> Headers::GetKeyValues(std::string_view key) const {
  const auto found = find(std::string(key));
  return found == end() ? std::vector<std::string>() : found->second;
}

void Headers::SetKeyValue(std::string_view key, std::string value) {
  (*this)[std::string(key)] = {std::move(value)};
}

void Headers::SetKeyValues(std::string_view key, std::vector<std::string> values) {
  (*this)[std::string(key)] = std::move(values);
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!text::IsToken(name)) return std::string(name);
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    c = upper ? text::AsciiUpper(c) : text::AsciiLower(c);
    // The hyphen raises the next letter: "x-request-ID" becomes "X-Request-Id".
    upper = c == '-';
  }
  return key;
}

void Response::SetError(ResponseStatus status, const std::optional<Error>& error) {
  Status = status;
  // Without an error, any existing body and content type stay as they are.
  if (!error) {
    Headers.SetKeyValue(kHeaderPluginErrorCode, kHeaderPluginErrorCode);
    return;
  }
  Headers.SetKeyValue(kHeaderPluginErrorCode, error->Text());
  Headers.SetKeyValue(kHeaderContentType, "text/plain");
  std::string body = ToString(*error, ErrorVerb::kDetailed);
  // The old body must be encoded before the assignment below overwrites it. A body that is present
  // but empty still adds the heading.
  if (Body) body += "\nContent (Base64 Encoded):\n" + text::Base64(*Body);
  Body = std::move(body);
}

}  // namespace fendrel::protocol

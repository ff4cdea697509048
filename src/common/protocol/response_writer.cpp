#include "common/protocol/response_writer.hpp"

#include <map>

#include "base/error/stream_error.hpp"
#include "common/protocol/content_type.hpp"

namespace fendrel::protocol {
namespace {

// A value on one line: CR and LF become blanks, blanks and tabs at the ends go.
std::string OneLine(std::string value) {
  for (char& c : value) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::string_view StatusText(ResponseStatus status) {
  static const std::map<ResponseStatus, std::string_view> kTexts{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const auto found = kTexts.find(status);
  return found == kTexts.end() ? std::string_view() : found->second;
}

Result<> WriteResponse(const Response& response, std::ostream& out) {
  // A status never set means 200, as for any HTTP handler.
  const ResponseStatus status = response.Status == 0 ? 200 : response.Status;
  if (status < 100 || status > 999) return Fail(MakeError("invalid response status {}", status));
  Headers headers = response.Headers;
  headers.SetKeyValue(kHeaderRequestID, response.TransactionID);
  if (status == 200 && response.Body && !response.Body->empty() &&
      !headers.contains(kHeaderContentType)) {
    headers.SetKeyValue(kHeaderContentType, DetectContentType(*response.Body));
  }

  std::string head =
      fmt::format("HTTP/1.1 {:03} {}\r\nConnection: close\r\n", status, StatusText(status));
  for (const auto& [name, values] : headers) {
    if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer") continue;
    for (const std::string& value : values) {
      head += fmt::format("{}: {}\r\n", name, OneLine(value));
    }
  }
  head += "\r\n";
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  if (response.Body)
    out.write(response.Body->data(), static_cast<std::streamsize>(response.Body->size()));
  out.flush();
  if (!out) {
    if (auto error = StreamError(out)) return Fail(*error);
    return Fail(Error("write response: output stream failed"));
  }
  return {};
}

}  // namespace fendrel::protocol

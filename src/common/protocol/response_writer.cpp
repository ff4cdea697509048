/*
 * Turns a Response into the bytes of one HTTP/1.1 answer. The head is built in memory from a copy
 * of the headers and written ahead of the body, and the stream is checked once after the flush.
 * The body ends where the output ends, so headers that describe another framing are left out.
 */
#include "common/protocol/response_writer.hpp"

#include "base/error/stream_error.hpp"
#include "base/text/http_grammar.hpp"
#include "common/protocol/content_type.hpp"

namespace fendrel::protocol {
namespace {

// A value on one line: CR and LF become blanks, blanks and tabs at the ends go.
std::string OneLine(std::string value) {
  for (char& c : value) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  // Trimming comes after the replacement, so line breaks at the ends go too: " a\r\nb\r\n" gives
  // "a  b".
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

}  // namespace

Result<> WriteResponse(const Response& response, std::ostream& out) {
  // A status never set means 200, as for any HTTP handler.
  const ResponseStatus status = response.Status == 0 ? 200 : response.Status;
  // Checked before anything is written, so a bad status leaves the output empty.
  if (status < 100 || status > 999) return Fail(MakeError("invalid response status {}", status));
  Headers headers = response.Headers;
  headers.SetKeyValue(kHeaderRequestID, response.TransactionID);
  // Detection is only a fallback: a type that is already set stays.
  if (status == 200 && response.Body && !response.Body->empty() &&
      !headers.contains(kHeaderContentType)) {
    headers.SetKeyValue(kHeaderContentType, DetectContentType(*response.Body));
  }

  std::string head =
      fmt::format("HTTP/1.1 {:03} {}\r\nConnection: close\r\n", status, text::StatusText(status));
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

#include "common/webclient/http.hpp"

#include <algorithm>

#include "common/text/ascii.hpp"

namespace fendrel::http {
namespace {

bool IsTokenChar(char c) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSymbols.find(c) != std::string_view::npos;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Forwards the final response's head and body; a redirect's body is dropped.
class FinalResponseSink final : public BodySink {
 public:
  explicit FinalResponseSink(BodySink* target) : target_(target) {}

  Result<> Begin(const Response& head) override {
    skipping_ = IsRedirect(head.StatusCode) && head.Header.Get("Location").has_value();
    return skipping_ ? Result<>{} : target_->Begin(head);
  }
  Result<> Write(std::span<const char> bytes) override {
    return skipping_ ? Result<>{} : target_->Write(bytes);
  }

 private:
  BodySink* target_;
  bool skipping_ = false;
};

// The next request of a redirect, as browsers and the common clients make it:
// 301, 302 and 303 turn anything but HEAD into a GET without body; 307 and 308
// repeat the request. Credentials stay with the host they were meant for.
Request RedirectedRequest(const Request& previous, const URL& target, int status) {
  Request next = previous;
  next.URL = target;
  if (status == 301 || status == 302 || status == 303) {
    if (previous.Method != "GET" && previous.Method != "HEAD") next.Method = "GET";
    next.Body.clear();
    next.Header.Remove("Content-Length");
    next.Header.Remove("Content-Type");
  }
  if (text::AsciiLower(target.host) != text::AsciiLower(previous.URL.host)) {
    for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
      next.Header.Remove(name);
    }
  }
  return next;
}

}  // namespace

std::optional<std::string> HeaderList::Get(std::string_view name) const {
  for (const auto& field : fields_) {
    if (text::EqualFold(field.name, name)) return field.value;
  }
  return std::nullopt;
}

void HeaderList::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void HeaderList::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void HeaderList::Remove(std::string_view name) {
  std::erase_if(fields_,
                [&](const HeaderField& field) { return text::EqualFold(field.name, name); });
}

Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body) {
  if (method.empty() || !std::ranges::all_of(method, IsTokenChar)) {
    return Fail(MakeError("net/http: invalid method \"{}\"", method));
  }
  auto parsed = ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  return Request{std::string(method), std::move(*parsed), {}, std::move(body)};
}

std::optional<Error> DefaultRedirectPolicy(Request&, const std::vector<Request>& via) {
  if (via.size() >= 10) return MakeError("stopped after 10 redirects");
  return std::nullopt;
}

Exchange Client::Do(const Request& request, BodySink* sink) const {
  std::optional<Clock::time_point> deadline;
  if (Timeout.count() > 0) deadline = Clock::now() + Timeout;
  FinalResponseSink final_sink(sink);
  BodySink* body_sink = sink == nullptr ? nullptr : &final_sink;

  Request current = request;
  std::vector<Request> via;
  for (;;) {
    Exchange exchange = transport_->RoundTrip(current, body_sink, deadline);
    if (exchange.error || !exchange.response) return exchange;
    Response& response = *exchange.response;
    const auto location = response.Header.Get("Location");
    if (!IsRedirect(response.StatusCode) || !location) return exchange;

    auto target = ResolveURL(current.URL, *location);
    if (!target) {
      exchange.error = MakeError("{} \"{}\": failed to parse Location header \"{}\": {}",
                                 OperationName(request.Method), current.URL.Redacted(), *location,
                                 target.error());
      return exchange;
    }
    Request next = RedirectedRequest(current, *target, response.StatusCode);
    via.push_back(std::move(current));
    const auto refusal =
        CheckRedirect ? CheckRedirect(next, via) : DefaultRedirectPolicy(next, via);
    if (refusal) {
      response.Body.clear();
      exchange.error =
          MakeError("{} \"{}\": {}", OperationName(request.Method), target->Redacted(), *refusal);
      return exchange;
    }
    current = std::move(next);
  }
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return {};
  }
}

bool IsProxyError(const std::optional<Error>& error, const std::optional<Response>& response) {
  if (error && error->Text().find("proxyconnect") != std::string::npos) return true;
  if (!response) return false;
  switch (response->StatusCode) {
    case 305:
    case 401:
    case 403:
    case 407:
    case 504:
      return true;
    default:
      return false;
  }
}

std::string OperationName(std::string_view method) {
  std::string name = text::AsciiLower(method);
  if (!name.empty() && name.front() >= 'a' && name.front() <= 'z') {
    name.front() = static_cast<char>(name.front() - 'a' + 'A');
  }
  return name;
}

}  // namespace fendrel::http

/*
 * Runs a request through the transport and follows redirects until a final response, an error or a
 * refusal by the redirect policy ends the chain. Each hop's request is derived from the one
 * before, and the requests already sent are kept for the policy to judge. A caller's body sink is
 * wrapped so that it sees only the response that ends the chain. The rest builds requests, keeps
 * header fields and words or classifies failures.
 */
#include "common/webclient/http.hpp"

#include "base/text/ascii.hpp"
#include "base/text/http_grammar.hpp"

namespace fendrel::http {
namespace {

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Forwards the final response's head and body; a redirect's body is dropped.
class FinalResponseSink final : public BodySink {
 public:
  explicit FinalResponseSink(BodySink* target) : target_(target) {}

  Result<> Begin(const Response& head) override {
    // Decided anew for each response, so one sink serves the whole chain. The test must match the
    // one in Client::Do: a 302 without Location is final there, and its body has to reach the
    // target.
    skipping_ = IsRedirect(head.StatusCode) && head.Header.Get("Location").has_value();
    return skipping_ ? Result<>{} : target_->Begin(head);
  }
  Result<> Write(std::span<const char> bytes) override {
    // Dropped bytes count as written, so skipping a redirect's body is no failure.
    return skipping_ ? Result<>{} : target_->Write(bytes);
  }

 private:
  // Not owned. Client::Do passes this sink on only when the target is not null.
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
    // The two headers below describe the body, so they go with it.
    next.Body.clear();
    next.Header.Remove("Content-Length");
    next.Header.Remove("Content-Type");
  }
  // Compared without regard to case with the previous hop only. Since each request is copied from
  // the last, credentials dropped on the way from host A to host B do not return if B redirects
  // back to A.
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
    // The first of several fields with the same name wins; a field with an empty value is still
    // found.
    if (text::EqualFold(field.name, name)) return field.value;
  }
  return std::nullopt;
}

void HeaderList::Set(std::string name, std::string value) {
  // Removes every field of that name, so exactly one is left, at the end of the list.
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
  if (!text::IsToken(method)) {
    return Fail(MakeError("net/http: invalid method \"{}\"", method));
  }
  auto parsed = ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  return Request{std::string(method), std::move(*parsed), {}, std::move(body)};
}

std::optional<Error> DefaultRedirectPolicy(Request&, const std::vector<Request>& via) {
  // `via` already holds the original request at the first redirect, so its size is 1 there. Ten
  // requests are sent at most, and the redirect answering the tenth is refused.
  if (via.size() >= 10) return MakeError("stopped after 10 redirects");
  return std::nullopt;
}

Exchange Client::Do(const Request& request, BodySink* sink) const {
  std::optional<Clock::time_point> deadline;
  // Fixed once for the whole chain: redirects share the time and do not restart it. Zero or less
  // means no limit.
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

    // A relative Location is resolved against the hop that sent it, not against the first URL.
    auto target = ResolveURL(current.URL, *location);
    if (!target) {
      // Errors name the caller's method, even if a redirect has since turned a POST into a GET.
      exchange.error = MakeError("{} \"{}\": failed to parse Location header \"{}\": {}",
                                 OperationName(request.Method), current.URL.Redacted(), *location,
                                 target.error());
      return exchange;
    }
    Request next = RedirectedRequest(current, *target, response.StatusCode);
    // `current` is moved from here, so `next` has to be derived first; the end of the loop fills
    // it again.
    via.push_back(std::move(current));
    const auto refusal =
        CheckRedirect ? CheckRedirect(next, via) : DefaultRedirectPolicy(next, via);
    if (refusal) {
      // The caller gets the refused redirect's status and headers along with the error, but no
      // body.
      response.Body.clear();
      exchange.error =
          MakeError("{} \"{}\": {}", OperationName(request.Method), target->Redacted(), *refusal);
      return exchange;
    }
    current = std::move(next);
  }
}

Error ExchangeError(FailureKind kind, const Request& request, std::string_view what) {
  // The kind travels inside the error, where IsProxyError finds it again.
  return Error(std::make_shared<ExchangeFailure>(
      kind,
      fmt::format("{} \"{}\": {}", OperationName(request.Method), request.URL.Redacted(), what)));
}

bool IsProxyError(const std::optional<Error>& error, const std::optional<Response>& response) {
  if (error) {
    const auto* failure = error->As<ExchangeFailure>();
    if (failure != nullptr && failure->kind() == FailureKind::kProxy) return true;
  }
  // An error of another kind does not settle the matter; the status of a response that came with
  // it still counts.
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
  // "GET" becomes "Get". An empty method stays empty, as front() needs at least one character.
  if (!name.empty()) name.front() = text::AsciiUpper(name.front());
  return name;
}

}  // namespace fendrel::http

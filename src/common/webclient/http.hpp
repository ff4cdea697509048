#pragma once

// HTTP exchanges as the plug-in's clients make them: a request, the response
// head and body, a transport that carries one exchange, and a client that adds
// an overall time limit and follows redirects under a policy.
//
// A body is collected into the response, or handed piece by piece to a
// BodySink (downloads stream to disk and never hold the file in memory).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "common/webclient/url.hpp"

namespace fendrel::http {

struct HeaderField {
  std::string name;
  std::string value;
  friend bool operator==(const HeaderField&, const HeaderField&) = default;
};

// Header fields in the order they were set; names compare without letter case.
class HeaderList {
 public:
  // The first value under `name`, or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  // Replaces every field named `name` with one.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Remove(std::string_view name);
  const std::vector<HeaderField>& fields() const { return fields_; }

 private:
  std::vector<HeaderField> fields_;
};

struct Request {
  std::string Method;
  http::URL URL;
  HeaderList Header;
  std::string Body;  // the same bytes on every send of the request
};

// A request for `method` and the absolute `url`; the method must be a token.
Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body = {});

// What a response keeps of a body that goes to no sink. The plug-in's calls
// expect a digest or a short JSON answer; an error page or a wrong address can
// bring far more, which a 32-bit process must not hold.
inline constexpr std::size_t kMaxBodyInMemory = 1 << 20;

struct Response {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  HeaderList Header;
  std::string Body;            // empty when the body went to a sink; at most kMaxBodyInMemory
  bool BodyTruncated = false;  // more came than Body holds, and was read and dropped
  http::URL URL;               // the request that this answers
};

// Why an exchange failed, carried beside the words that say it: callers decide
// by the kind (whether to try again without the proxy), never by the text.
enum class FailureKind { kProxy, kOther };

class ExchangeFailure final : public Error::Value {
 public:
  ExchangeFailure(FailureKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  FailureKind kind() const { return kind_; }
  std::string Text() const override { return text_; }

 private:
  FailureKind kind_;
  std::string text_;
};

// "Get "URL": what" as an error of that kind.
Error ExchangeError(FailureKind kind, const Request& request, std::string_view what);

// The outcome of sending a request: a response, an error, or both (a failure
// after the head arrived, a refused redirect).
struct Exchange {
  std::optional<Response> response;
  std::optional<Error> error;
};

// Where a streamed body goes. Begin sees the head of the final response
// before any of its body; an error from either ends the exchange with that
// error, unchanged.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual Result<> Begin(const Response& head) = 0;
  virtual Result<> Write(std::span<const char> bytes) = 0;
};

using Clock = std::chrono::steady_clock;

// Carries one request to its server (no redirects), by `deadline` when set.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Exchange RoundTrip(const Request& request, BodySink* sink,
                             std::optional<Clock::time_point> deadline) = 0;
};

// Decides whether to follow a redirect to `next`, after the requests `via`
// (the first request first); may change `next`'s headers. An error refuses it.
using RedirectPolicy =
    std::function<std::optional<Error>(Request& next, const std::vector<Request>& via)>;

// The policy of a client that names none: at most 10 requests in a chain.
std::optional<Error> DefaultRedirectPolicy(Request& next, const std::vector<Request>& via);

class Client {
 public:
  explicit Client(std::shared_ptr<http::Transport> transport) : transport_(std::move(transport)) {}

  // Sends the request, following redirects (301, 302, 303, 307, 308 with a
  // Location) under the policy, all within the time limit. A refused redirect
  // gives the redirect response together with the policy's error.
  Exchange Do(const Request& request, BodySink* sink = nullptr) const;

  std::shared_ptr<http::Transport> Transport() const { return transport_; }
  // Null: DefaultRedirectPolicy.
  RedirectPolicy CheckRedirect;
  // Time limit of a whole exchange, redirects and body included; zero: none.
  std::chrono::milliseconds Timeout{0};

 private:
  std::shared_ptr<http::Transport> transport_;
};

// Whether an exchange failed because of a proxy: the error is a proxy failure
// (its text says "proxyconnect"), or the response has a status a proxy answers
// with (305, 401, 403, 407, 504).
bool IsProxyError(const std::optional<Error>& error, const std::optional<Response>& response);

// "Get", "Post": the operation word error texts start with.
std::string OperationName(std::string_view method);

}  // namespace fendrel::http

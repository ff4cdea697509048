/*
 * Wraps a client's transport so that a round trip leaves a segment with its times, status and
 * outcome. `HTTPClient` decides whether to wrap, the wrapping transport times the inner one, and
 * `RecordedSegments` reads the result. The segments sit in one queue shared by all traced clients
 * of the process and guarded by a mutex.
 */
#include "common/webclient/tracing.hpp"

#include <deque>
#include <exception>
#include <mutex>

#include "base/text/ascii.hpp"
#include "common/webclient/curl_transport.hpp"
#include "platform/os.hpp"

namespace fendrel::tracing {
namespace {

constexpr std::size_t kKeptSegments = 1000;

std::mutex segments_mutex;
std::deque<Segment> segments;

void Record(Segment segment) {
  std::lock_guard lock(segments_mutex);
  // `Record` is the sole writer and adds one segment per lock, so testing for equality is enough
  // to hold the bound: the 1001st segment pushes out the first.
  if (segments.size() == kKeptSegments) segments.pop_front();
  segments.push_back(std::move(segment));
}

class TracingTransport final : public http::Transport {
 public:
  explicit TracingTransport(std::shared_ptr<http::Transport> inner) : inner_(std::move(inner)) {}

  http::Exchange RoundTrip(const http::Request& request, http::BodySink* sink,
                           std::optional<http::Clock::time_point> deadline) override {
    // Built before the inner call so that Start precedes the exchange. The lock is not held while
    // the exchange runs.
    Segment segment{request.URL.host, request.Method, request.URL.Redacted(),
                    platform::WallClockNow()};
    http::Exchange exchange = inner_->RoundTrip(request, sink, deadline);
    segment.End = platform::WallClockNow();
    // A response and an error can come together, so a segment may have both a status and Fault. A
    // 500 answer without an error leaves Fault false.
    if (exchange.response) segment.StatusCode = exchange.response->StatusCode;
    segment.Fault = exchange.error.has_value();
    Record(std::move(segment));
    return exchange;
  }

 private:
  std::shared_ptr<http::Transport> inner_;
};

}  // namespace

Result<std::shared_ptr<http::Client>> HTTPClient(const Config* config,
                                                 std::shared_ptr<http::Client> client,
                                                 const http::EnvironmentLookup& lookup) {
  try {
    const auto enabled = lookup("TRACING_ENABLED");
    // On this path and the next the client comes back as it was given, so a null one stays null.
    // The type is checked only after both, so a wrong type in a disabled record is no error.
    if (!enabled || text::AsciiLower(*enabled) != "true") return client;
    if (config == nullptr || !config->Enabled) return client;
    if (config->Type != "xray") {
      return Fail(MakeError("tracing type {} is not a valid option", config->Type));
    }
    if (!client) client = std::make_shared<http::Client>(http::NewCurlTransport({}));
    // The caller's client is left unchanged and shares its transport with the new one. The
    // constructor takes only the transport, so policy and time limit must be copied, or the traced
    // client would lose them.
    auto traced =
        std::make_shared<http::Client>(std::make_shared<TracingTransport>(client->Transport()));
    traced->CheckRedirect = client->CheckRedirect;
    traced->Timeout = client->Timeout;
    return traced;
  } catch (const std::exception& e) {
    return Fail(MakeError("panic occurred: {}", e.what()));
  }
}

std::vector<Segment> RecordedSegments() {
  // The copy is made under the lock, so the caller can walk it while other threads record.
  std::lock_guard lock(segments_mutex);
  return {segments.begin(), segments.end()};
}

}  // namespace fendrel::tracing

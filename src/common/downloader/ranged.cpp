/*
 * Fetches exact byte ranges of one URL and passes the bytes to the caller's function as they
 * arrive. Tail and Fetch both go through Get, which repeats Attempt over the routes; Attempt sends
 * one request and lets a Sink compare the answer with the Ask. What the Sink learned, even from a
 * failed answer, tells Get which bytes the next route still has to bring. The route, its client,
 * the file size and the received count live in the object without a lock, so calls must not
 * overlap.
 */
#include "common/downloader/ranged.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

#include "base/text/ascii.hpp"
#include "base/text/http_grammar.hpp"
#include "common/webclient/client_config.hpp"

namespace fendrel::downloader {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An unsigned from_chars takes no sign, so "-5" gives none, as do trailing characters.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};

// "bytes A-B/T" with a known total, nothing else.
std::optional<ContentRange> ParseContentRange(std::string_view value) {
  value = text::Trim(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  // The dash must come before the slash, or the length computed for the middle number would wrap.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const auto first = Number(value.substr(0, dash));
  const auto last = Number(value.substr(dash + 1, slash - dash - 1));
  const auto total = Number(value.substr(slash + 1));
  // The last position is inclusive and must lie below the total: "bytes 0-99/100" passes, "bytes
  // 0-100/100" does not.
  if (!first || !last || !total || *last < *first || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

// The header's end is inclusive: offset 100 and length 50 give "bytes=100-149". The length must
// not be 0, as the subtraction would then name a wrong end; Fetch and Get return before that can
// happen.
std::string RangeText(const ByteRange& range) {
  return fmt::format("bytes={}-{}", range.offset, range.offset + range.length - 1);
}

}  // namespace

// Takes the body of one answer to a range request: checks its head against
// what was asked and hands its bytes on, counting them.
class RangedGet::Sink final : public http::BodySink {
 public:
  Sink(const Ask& ask, std::optional<std::uint64_t> size, const RangeSink& out,
       std::uint64_t& received)
      : ask_(ask), size_(size), out_(out), received_(received) {}

  Result<> Begin(const http::Response& head) override {
    // Refused before the body is taken, since it would be the whole file from byte 0 and not the
    // range the caller expects.
    if (head.StatusCode == 200) {
      return Fail(MakeError("the server answered 200 to a range request: it ignores ranges"));
    }
    if (head.StatusCode == 416) {
      return Fail(
          MakeError("the server answered 416 to a range request: the range {} lies past "
                    "the end of the file ({})",
                    Asked(), head.Header.Get("Content-Range").value_or("no size given")));
    }
    if (head.StatusCode != 206) {
      return Fail(
          MakeError("server returned {} {}", head.StatusCode, text::StatusText(head.StatusCode)));
    }
    const auto header = head.Header.Get("Content-Range").value_or("");
    const auto range = ParseContentRange(header);
    if (!range)
      return Fail(MakeError("the server answered the range {} with \"{}\"", Asked(), header));
    // size_ holds the total stated by an earlier answer. Another total means that pieces already
    // handed on may belong to a different file.
    if (size_ && range->total != *size_) {
      return Fail(MakeError("the file changed on the server: its size was {} and is now {}", *size_,
                            range->total));
    }
    // A tail becomes positions only now that the total is known: 500 bytes of 2000 give 1500 to
    // 1999, while 500 bytes of 300 are cut to 0 to 299.
    const std::uint64_t first =
        ask_.range ? ask_.range->offset : range->total - std::min(ask_.tail, range->total);
    const std::uint64_t last =
        ask_.range ? ask_.range->offset + ask_.range->length - 1 : range->total - 1;
    if (range->first != first || range->last != last) {
      return Fail(
          MakeError("the server answered the range {} with another one: \"{}\"", Asked(), header));
    }
    // Set only after the checks above, so a present range_ means an accepted head. Write and
    // Attempt both rely on that.
    range_ = ByteRange{first, last - first + 1};
    total_ = range->total;
    return {};
  }

  Result<> Write(std::span<const char> bytes) override {
    if (!range_) return {};
    // delivered_ never exceeds the length, so the subtraction cannot wrap. A piece that runs over
    // is refused whole, before the caller sees a byte of it.
    if (bytes.size() > range_->length - delivered_) {
      return Fail(MakeError("the server sent more than the {} bytes of the range {}",
                            range_->length, Asked()));
    }
    // Counted before the hand-over, so received_ includes a piece the caller's function refuses,
    // whereas delivered_ grows only once it was accepted.
    received_ += bytes.size();
    if (auto taken = out_(bytes); !taken) {
      // Tells Get that the caller, not the route, ended the fetch, so no other route is tried.
      sink_failed_ = true;
      return taken;
    }
    delivered_ += bytes.size();
    return {};
  }

  std::string Asked() const {
    return ask_.range ? RangeText(*ask_.range) : fmt::format("bytes=-{}", ask_.tail);
  }
  const std::optional<ByteRange>& range() const { return range_; }
  std::uint64_t total() const { return total_; }
  std::uint64_t delivered() const { return delivered_; }
  bool sink_failed() const { return sink_failed_; }

 private:
  const Ask& ask_;
  std::optional<std::uint64_t> size_;
  const RangeSink& out_;
  std::uint64_t& received_;
  std::optional<ByteRange> range_;
  std::uint64_t total_ = 0;
  std::uint64_t delivered_ = 0;
  bool sink_failed_ = false;
};

RangedGet::RangedGet(std::string url, std::vector<RangeRoute> routes, std::string user_agent,
                     std::chrono::milliseconds overall)
    : url_(std::move(url)),
      routes_(std::move(routes)),
      user_agent_(std::move(user_agent)),
      overall_(overall) {
  // The clock starts here and not at the first fetch, so time the caller spends between fetches
  // counts too.
  if (overall.count() > 0) deadline_ = Clock::now() + overall;
}

RangedGet::~RangedGet() = default;

Result<std::uint64_t> RangedGet::Tail(std::uint64_t length, const RangeSink& sink) {
  // An empty tail names no bytes, so it is an error, unlike the empty range that Fetch accepts.
  if (length == 0) return Fail(MakeError("no bytes asked of {}", url_));
  auto got = Get(Ask{std::nullopt, length}, sink);
  if (!got) return Fail(got.error());
  // Set whenever Get succeeds, because Attempt stores the total of each accepted answer.
  return *size_;
}

Result<> RangedGet::Fetch(ByteRange range, const RangeSink& sink) {
  if (range.length == 0) return {};
  // Written as a subtraction so that offset plus length cannot overflow. With a size of 1000,
  // offset 900 and length 200 fail, as 200 is more than the 100 left. Before the first answer the
  // size is unknown and the server decides.
  if (size_ && (range.offset > *size_ || range.length > *size_ - range.offset)) {
    return Fail(MakeError("the range {} lies past the end of {} ({} bytes)", RangeText(range), url_,
                          *size_));
  }
  auto got = Get(Ask{range, 0}, sink);
  if (!got) return Fail(got.error());
  return {};
}

Result<std::shared_ptr<http::Client>> RangedGet::ClientOfRoute() {
  if (route_ >= routes_.size()) return Fail(MakeError("no route to {}", url_));
  // Get drops the client when it changes route, so an empty one means that the current route has
  // none yet.
  if (!client_) {
    client_ = client::TLS(routes_[route_].settings, routes_[route_].without_proxy);
  }
  const RangeRoute& route = routes_[route_];
  auto limit =
      webclient::OverallTimeout(route.settings.TimeoutMillisecond, route.settings.TimeoutMinute);
  if (deadline_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
    if (left.count() <= 0) {
      return Fail(MakeError("the range requests for {} took longer than {} s", url_,
                            std::chrono::duration_cast<std::chrono::seconds>(overall_).count()));
    }
    // The shorter limit wins: with 60 s in the settings and 20 s left, this exchange gets 20 s. A
    // settings limit that is not positive gives way to the time left.
    if (limit.count() <= 0 || left < limit) limit = left;
  }
  // Set for each attempt, because the kept client still holds the limit of the one before.
  client_->Timeout = limit;
  return client_;
}

// On the current route; a failure moves to the next route, which continues
// the range from the first byte not yet handed on.
Result<ByteRange> RangedGet::Get(const Ask& ask, const RangeSink& sink) {
  Ask left = ask;
  for (;;) {
    bool sink_failed = false;
    std::uint64_t delivered = 0;
    std::optional<ByteRange> answered;
    auto got = Attempt(left, sink, sink_failed, delivered, answered);
    // Besides success, two failures end the loop: one from the caller's function and one on the
    // last route.
    if (got || sink_failed || route_ + 1 >= routes_.size()) return got;
    // A member, so later fetches begin on this route as well.
    ++route_;
    client_.reset();
    // Without an accepted head nothing was delivered, and the same ask goes to the next route.
    // Otherwise even a tail becomes a plain range: if 1500 to 1999 was stated and 200 bytes
    // arrived, the rest is offset 1700, length 300.
    if (answered) {
      // What the first answer stated is now the range: its rest is asked for.
      left = Ask{ByteRange{answered->offset + delivered, answered->length - delivered}, 0};
      // The route failed after its last byte was handed on, so there is nothing left to ask for.
      if (left.range->length == 0) return *answered;
    }
  }
}

Result<ByteRange> RangedGet::Attempt(const Ask& ask, const RangeSink& sink, bool& sink_failed,
                                     std::uint64_t& delivered, std::optional<ByteRange>& answered) {
  auto client = ClientOfRoute();
  if (!client) return Fail(client.error());
  auto request = http::NewRequest("GET", url_);
  if (!request) return Fail(request.error());
  request->Header.Set("User-Agent", user_agent_);
  Sink body(ask, size_, sink, received_);
  request->Header.Set("Range", body.Asked());
  const http::Exchange exchange = (*client)->Do(*request, &body);
  // Copied out before the error checks, since Get needs them most when the exchange failed.
  sink_failed = body.sink_failed();
  delivered = body.delivered();
  answered = body.range();
  // Kept even if the body broke off, so the next route must state the same total.
  if (answered) size_ = body.total();
  if (exchange.error) return Fail(*exchange.error);
  if (!answered) {
    const int status = exchange.response ? exchange.response->StatusCode : 0;
    return Fail(MakeError("server returned {} {}", status, text::StatusText(status)));
  }
  // An exchange can end without an error and still be short; Get then asks the next route for the
  // missing bytes.
  if (delivered != answered->length) {
    return Fail(MakeError("the answer to the range {} ended after {} of its {} bytes", body.Asked(),
                          delivered, answered->length));
  }
  return *answered;
}

}  // namespace fendrel::downloader

#pragma once

// Byte ranges of one file on an HTTP server, one range a request, streamed
// to the caller piece by piece. The answer must be exactly the range asked
// for: a server that answers 200 (it ignores ranges), 416, another range or
// a file whose size changed between requests fails the fetch, as does a body
// that ends short or runs long. The routes (through the proxy, then without)
// are tried in order: a route that fails is left for the rest of the fetches,
// and the next one continues the range from the byte where it stopped. Each
// exchange keeps its client's stall limit; all of them together share one
// overall limit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error/error.hpp"
#include "common/webclient/client.hpp"

namespace fendrel::downloader {

// `length` bytes of the file from `offset`.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  bool operator==(const ByteRange&) const = default;
};

// Where a range's bytes go, in order; an error ends the fetch with it, and no
// other route is tried.
using RangeSink = std::function<Result<>(std::span<const char> bytes)>;

// One way to the server: the client settings and whether to use no proxy at all.
struct RangeRoute {
  client::Config settings;
  bool without_proxy = false;
};

class RangedGet {
 public:
  // `overall`: the limit of every fetch of this object together (not
  // positive: each exchange has only its client's own).
  RangedGet(std::string url, std::vector<RangeRoute> routes, std::string user_agent,
            std::chrono::milliseconds overall);
  ~RangedGet();
  RangedGet(const RangedGet&) = delete;
  RangedGet& operator=(const RangedGet&) = delete;

  // The last `length` bytes of the file, or all of it when it is shorter; the
  // file's size.
  Result<std::uint64_t> Tail(std::uint64_t length, const RangeSink& sink);
  // Exactly `range`, which must lie inside the file.
  Result<> Fetch(ByteRange range, const RangeSink& sink);

  // Body bytes taken from the server so far, on every route.
  std::uint64_t received() const { return received_; }
  // The file's size as the server stated it; none before the first answer.
  std::optional<std::uint64_t> size() const { return size_; }

 private:
  class Sink;
  struct Ask {
    std::optional<ByteRange> range;  // none: the last `tail` bytes
    std::uint64_t tail = 0;
  };
  Result<ByteRange> Get(const Ask& ask, const RangeSink& sink);
  // One request on the current route; what it handed on and the range the
  // server stated (when it stated one) come back beside the outcome.
  Result<ByteRange> Attempt(const Ask& ask, const RangeSink& sink, bool& sink_failed,
                            std::uint64_t& delivered, std::optional<ByteRange>& answered);
  Result<std::shared_ptr<http::Client>> ClientOfRoute();

  std::string url_;
  std::vector<RangeRoute> routes_;
  std::string user_agent_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::milliseconds overall_;
  std::size_t route_ = 0;
  std::shared_ptr<http::Client> client_;  // of routes_[route_], kept for its connections
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> size_;
};

}  // namespace fendrel::downloader

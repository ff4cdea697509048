#pragma once

// Per-host circuit breakers. The table of hosts that get one starts empty;
// a host with an enabled entry has its requests run under a breaker named
// after it, which opens after more than 5 failures in a row, rejects requests
// for 60 seconds, then lets one trial request through.

#include <functional>
#include <optional>
#include <string>

#include "common/webclient/http.hpp"

namespace fendrel::webclient {

struct cbInfo {
  bool enabled = false;
  // Whether a response counts as a server failure; null: a status of 500 or above.
  std::function<bool(const http::Response&)> validCBError;
};

// The entry for `host`, if any.
std::optional<cbInfo> FindCircuitBreaker(const std::string& host);

// Runs `send` under the breaker of `host`. An open breaker gives the error
// "circuit breaker is open" without sending; a second request while the
// trial one runs gives "too many requests".
http::Exchange SendThroughBreaker(const std::string& host, const cbInfo& info,
                                  const std::function<http::Exchange()>& send);

namespace testing {
// Adds or replaces the table entry for `host`; null `info` removes it.
void SetCircuitBreaker(const std::string& host, const cbInfo* info);
}  // namespace testing

}  // namespace fendrel::webclient

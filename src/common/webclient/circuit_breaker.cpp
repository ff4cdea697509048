/*
 * Stops sending to a host that keeps failing and tries it again after a pause. One map holds the
 * configured entries, a second the running state per host, and table_mutex guards both. A request
 * is admitted under the lock, sent without it, so that a slow host does not hold up the others,
 * and its outcome is recorded under the lock again.
 */
#include "common/webclient/circuit_breaker.hpp"

#include <chrono>
#include <map>
#include <mutex>

namespace fendrel::webclient {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTripAfterFailures = 5;  // trips on the one after
constexpr auto kOpenFor = std::chrono::seconds(60);

enum class State { kClosed, kOpen, kHalfOpen };

struct Breaker {
  State state = State::kClosed;
  int consecutive_failures = 0;
  Clock::time_point opened_at;
  bool trial_running = false;
};

std::mutex table_mutex;
// Callers hold table_mutex for as long as they use the reference; the same goes for Breakers.
std::map<std::string, cbInfo>& Table() {
  static std::map<std::string, cbInfo> table;
  return table;
}
std::map<std::string, Breaker>& Breakers() {
  static std::map<std::string, Breaker> breakers;
  return breakers;
}

// An error counts even when a response came with it. By default a 503 counts and a 404 does not.
bool CountsAsFailure(const cbInfo& info, const http::Exchange& exchange) {
  if (exchange.error) return true;
  if (!exchange.response) return false;
  return info.validCBError ? info.validCBError(*exchange.response)
                           : exchange.response->StatusCode >= 500;
}

}  // namespace

std::optional<cbInfo> FindCircuitBreaker(const std::string& host) {
  std::lock_guard lock(table_mutex);
  const auto found = Table().find(host);
  if (found == Table().end()) return std::nullopt;
  return found->second;
}

http::Exchange SendThroughBreaker(const std::string& host, const cbInfo& info,
                                  const std::function<http::Exchange()>& send) {
  {
    std::lock_guard lock(table_mutex);
    Breaker& breaker = Breakers()[host];
    if (breaker.state == State::kOpen && Clock::now() - breaker.opened_at >= kOpenFor) {
      breaker.state = State::kHalfOpen;
    }
    if (breaker.state == State::kOpen) return {std::nullopt, MakeError("circuit breaker is open")};
    if (breaker.state == State::kHalfOpen) {
      if (breaker.trial_running) return {std::nullopt, MakeError("too many requests")};
      breaker.trial_running = true;
    }
  }
  http::Exchange exchange = send();
  const bool failed = CountsAsFailure(info, exchange);
  std::lock_guard lock(table_mutex);
  // Looked up again, since SetCircuitBreaker may have erased the entry while send ran without the
  // lock.
  Breaker& breaker = Breakers()[host];
  breaker.trial_running = false;
  if (!failed) {
    // A success clears the count. Five failures in a row give counts 1 to 5 and leave the breaker
    // closed; the sixth makes 6 > 5 and opens it. A failed trial opens it at once for another 60
    // seconds.
    breaker = Breaker{};
  } else if (breaker.state == State::kHalfOpen ||
             ++breaker.consecutive_failures > kTripAfterFailures) {
    breaker = Breaker{State::kOpen, 0, Clock::now(), false};
  }
  return exchange;
}

void testing::SetCircuitBreaker(const std::string& host, const cbInfo* info) {
  std::lock_guard lock(table_mutex);
  Breakers().erase(host);
  if (info == nullptr) {
    Table().erase(host);
  } else {
    Table()[host] = *info;
  }
}

}  // namespace fendrel::webclient

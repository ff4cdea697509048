#pragma once

// The request tracing hook. A client is wrapped only when the environment
// variable TRACING_ENABLED is "true" (any case) and an enabled tracing record
// asks for it; the one kind of tracing is "xray", which records a segment per
// request in this process.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error/error.hpp"
#include "common/webclient/client_config.hpp"
#include "common/webclient/http.hpp"
#include "common/webclient/proxy.hpp"

namespace fendrel::tracing {

struct Segment {
  std::string Name;  // the request's host
  std::string Method;
  std::string URL;  // without a password
  std::chrono::system_clock::time_point Start;
  std::chrono::system_clock::time_point End;
  int StatusCode = 0;  // 0 when no response came
  bool Fault = false;  // the exchange failed
};

// The client to use instead of `client` (null: a default client). An invalid
// tracing type is the error "tracing type %s is not a valid option"; an
// unexpected failure inside the hook is "panic occurred: %v".
Result<std::shared_ptr<http::Client>> HTTPClient(
    const Config* config, std::shared_ptr<http::Client> client,
    const http::EnvironmentLookup& lookup = http::ProcessEnvironment);

// The most recent segments recorded in this process, oldest first (at most 1000).
std::vector<Segment> RecordedSegments();

}  // namespace fendrel::tracing

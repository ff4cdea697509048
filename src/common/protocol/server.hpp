#pragma once

// The plug-in side of the exchange with the host: read the one request, match it
// to a route, write the one response.

#include <deque>
#include <istream>
#include <memory>
#include <ostream>
#include <vector>

#include "base/error/error.hpp"
#include "common/protocol/message.hpp"

namespace fendrel::protocol {

class Server {
 public:
  virtual ~Server() = default;
  // Reads and parses the request and matches it to a route; "EOF" for empty input.
  virtual Result<Request> ReceiveRequest() = 0;
  // Routes are tried in registration order; the first whose path equals the
  // request's URL path (letter case, trailing slash and all; query and method
  // not looked at) handles it.
  virtual void RegisterRoutes(const std::vector<Route>& routes) = 0;
  virtual Result<> SendResponse(const Response& response) = 0;
  virtual void SetReqRespStream(std::istream& reader, std::ostream& writer) = 0;
};

class serverHTTP final : public Server {
 public:
  serverHTTP(std::istream& reqStream, std::ostream& resStream)
      : reqStream_(&reqStream), resStream_(&resStream) {}

  Result<Request> ReceiveRequest() override;
  void RegisterRoutes(const std::vector<Route>& routes) override;
  Result<> SendResponse(const Response& response) override;
  void SetReqRespStream(std::istream& reader, std::ostream& writer) override;

 private:
  std::istream* reqStream_;
  std::ostream* resStream_;
  std::deque<Route> routes_;  // a deque keeps the routes a request points to in place
};

}  // namespace fendrel::protocol

/*
 * Reads a request from one stream, finds its route by path and writes the answer to another
 * stream. Both streams are borrowed and must outlive their use here, and a route has to be
 * registered before the request is received to be matched.
 */
#include "common/protocol/server.hpp"

#include "common/protocol/request_reader.hpp"
#include "common/protocol/response_writer.hpp"

namespace fendrel::protocol {

Result<Request> serverHTTP::ReceiveRequest() {
  StreamSource source(*reqStream_);
  auto parsed = ReadRequest(source);
  if (!parsed) return Fail(parsed.error());
  Request request;
  // The raw target, while the matching below uses the decoded path: "/a%20b?x=1" is kept here and
  // matches a route "/a b".
  request.Path = parsed->target;
  request.Headers = std::move(parsed->headers);
  request.Body = std::move(parsed->body);
  for (const Route& route : routes_) {
    if (route.Path == parsed->urlPath) {
      request.Route = &route;
      break;
    }
  }
  return request;
}

void serverHTTP::RegisterRoutes(const std::vector<Route>& routes) {
  routes_.insert(routes_.end(), routes.begin(), routes.end());
}

Result<> serverHTTP::SendResponse(const Response& response) {
  return WriteResponse(response, *resStream_);
}

void serverHTTP::SetReqRespStream(std::istream& reader, std::ostream& writer) {
  reqStream_ = &reader;
  resStream_ = &writer;
}

}  // namespace fendrel::protocol

#pragma once

// A request context: what a caller knows about the request it works for. The
// logger takes the identifiers from it to fill a record's resource.

#include <memory>
#include <string>

namespace fendrel::logger {

struct RequestContext {
  std::string PartnerID;
  std::string UserID;
  std::string CompanyID;
  std::string SiteID;
  std::string EndpointID;
  std::string AgentID;
  std::string ClientID;
  std::string TransactionID;
  std::string RequestID;
};

class Context {
 public:
  // A context that carries no request identifiers.
  Context() = default;
  static Context WithRequest(RequestContext request) {
    Context context;
    context.request_ = std::make_shared<const RequestContext>(std::move(request));
    return context;
  }

  // The identifiers, or null when the context carries none.
  const RequestContext* Request() const { return request_.get(); }

 private:
  std::shared_ptr<const RequestContext> request_;
};

}  // namespace fendrel::logger

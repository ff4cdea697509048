#pragma once

// The lease of a request on the legacy agent: a small file beside the update's
// journal that names the plug-in process working on the agent, from before it
// decides anything until its answer. The named mutex keeps plug-ins apart only
// for so long; a plug-in whose wait ran out finds the lease of a live owner and
// refuses, so that nothing it fetches, checks or decides mixes with the work of
// the one before it. A lease whose owner is gone (killed, crashed) is taken
// over; the journal, not the lease, says what such an owner left to undo.

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace fendrel::brevikmanager {

// The lease's path: VOVARU.lease in the legacy folder's parent.
std::string RequestLeasePath();

class RequestLease {
 public:
  RequestLease() = default;
  RequestLease(const RequestLease&) = delete;
  RequestLease& operator=(const RequestLease&) = delete;
  RequestLease(RequestLease&& other) noexcept;
  RequestLease& operator=(RequestLease&& other) noexcept;
  ~RequestLease();

  // The lease for request `txn` of this process. Refused, with nothing
  // touched, while another live plug-in holds it, or when the lease file
  // cannot be read or written (nobody could tell who works on the agent).
  static Result<RequestLease> Take(std::string_view txn);
  // Gives the lease up when this process still holds it.
  void Release();

 private:
  bool held_ = false;
};

}  // namespace fendrel::brevikmanager

#pragma once

// The legacy agent's provisioning values in the registry, and the system's kind.

#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.hpp"
#include "plugin/records/provisioning_data.hpp"

namespace fendrel::legacy {

// The legacy agent's key cannot be opened: no agent is installed. Its text is
// "Error opening SOFTWARE\VOVARU : " and the registry's error.
class KeyMissing final : public Error::Value {
 public:
  explicit KeyMissing(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// memberid, regid, siteid and type of SOFTWARE\VOVARU (32-bit view): the
// partner, the registration id, the site (also the client) and the endpoint
// type ("Server" for WIRA, "Desktop" for YUPA, any case; else empty). A type
// that cannot be read is only logged.
Result<records::ProvisioningData> ReadFromRegistry(std::string_view txn);

// True for a server system (any product type but workstation).
Result<bool> IsServerOS();

}  // namespace fendrel::legacy
